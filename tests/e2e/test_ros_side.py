"""The ROS-side tasks with real rospy peers: bytes between the queues and the topics."""
import queue

from std_msgs.msg import MultiArrayDimension, UInt8MultiArray

from conftest import ROS_SIDE_HARNESS, wait_until


def layout_message(dims, offset, data):
    m = UInt8MultiArray()
    m.layout.dim = [MultiArrayDimension(label="x", size=size, stride=stride)
                    for size, stride in dims]
    m.layout.data_offset = offset
    m.data = bytes(data)
    return m


def test_byte_messages_are_published_on_ws_up(rospy_node, bridge_env, bridges):
    received = queue.Queue()
    sub = rospy_node.Subscriber("/ws_up", UInt8MultiArray, received.put, queue_size=100)
    try:
        harness = bridges(bridge_env, command=[ROS_SIDE_HARNESS, "up"], stdin=True)

        def send(payload):
            harness.proc.stdin.write((payload.hex() + "\n").encode())
            harness.proc.stdin.flush()

        # /ws_up is not latched: probe until one arrives, so the publisher knows the subscriber.
        probe = b"\xaa\xaa"
        for _ in range(100):
            send(probe)
            try:
                received.get(timeout=0.2)
                break
            except queue.Empty:
                pass
        sent = [b"\x01", b"", bytes(range(256)) * 256, b"\xff\x00\x7f"]
        for payload in sent:
            send(payload)

        def next_message():
            while True:
                msg = received.get(timeout=15)
                if bytes(msg.data) != probe:  # probes may still be on their way
                    return msg

        for payload in [p for p in sent if p]:  # the empty one is never published
            msg = next_message()
            assert [(d.label, d.size, d.stride) for d in msg.layout.dim] == [("", len(payload), 1)]
            assert msg.layout.data_offset == 0
            assert bytes(msg.data) == payload
        assert received.empty()
    finally:
        sub.unregister()


def test_ws_down_messages_reach_the_queue_as_their_data(rospy_node, bridge_env, bridges):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=20)
    try:
        harness = bridges(bridge_env, command=[ROS_SIDE_HARNESS, "down"])
        wait_until(lambda: pub.get_num_connections() > 0, what="a connection on /ws_down")
        cases = [
            (layout_message([], 0, [1, 2, 3]), "010203"),               # no dimensions
            (layout_message([(2, 1)], 0, [1, 2, 3, 4]), "01020304"),    # all data, not the shape
            (layout_message([], 2, [1, 2, 3, 4, 5]), "030405"),         # from the data offset
            (layout_message([(2, 3), (3, 1)], 0, range(6)), "000102030405"),  # 2-D
            (layout_message([(5, 5)], 0, range(5)), None),              # invalid: dropped
            (layout_message([(0, 1)], 0, []), None),                    # empty: nothing sent
            (layout_message([(1, 1)], 0, [9]), "09"),                   # still served
        ]
        for msg, _ in cases:
            pub.publish(msg)
        for _, expected in cases:
            if expected is not None:
                assert harness.next_line() == expected
        harness.wait_for_line("Dropped an invalid UInt8MultiArray message: "
                              "the layout reaches outside the data", stream="stderr")
    finally:
        pub.unregister()
