"""The ROS-side tasks with real rospy peers: bytes between the queues and the topics."""
import queue

from std_msgs.msg import UInt8MultiArray

from conftest import ROS_SIDE_HARNESS, multi_array, wait_until


def layout(dims, offset, data):
    return multi_array(dims, offset, data, label="x")  # labels are ignored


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
            (layout([], 0, [1, 2, 3]), "010203"),               # no dimensions
            (layout([(2, 1)], 0, [1, 2, 3, 4]), "01020304"),    # all data, not the shape
            (layout([], 2, [1, 2, 3, 4, 5]), "030405"),         # from the data offset
            (layout([(2, 3), (3, 1)], 0, range(6)), "000102030405"),  # 2-D
            (layout([(5, 5)], 0, range(5)), None),              # invalid: dropped
            (layout([(0, 1)], 0, []), None),                    # empty: nothing sent
            (layout([(1, 1)], 0, [9]), "09"),                   # still served
        ]
        # One at a time: a burst beyond the subscriber's queues would be dropped by design.
        # Dropped and empty ones produce nothing; the next valid one shows they kept the order.
        for msg, expected in cases:
            pub.publish(msg)
            if expected is not None:
                assert harness.next_line() == expected
        harness.wait_for_line("Dropped an invalid UInt8MultiArray message: "
                              "the layout reaches outside the data", stream="stderr")
    finally:
        pub.unregister()
