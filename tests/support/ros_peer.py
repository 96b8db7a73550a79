#!/usr/bin/python3
"""Test-only rospy peer in a process of its own.

  ros_peer.py listen TOPIC   prints each std_msgs/UInt8MultiArray received on TOPIC as one line:
                             "<dims> <data_offset> <hex data>", dims as size:stride,... or "-"
"""
import sys

import rospy
from std_msgs.msg import UInt8MultiArray


def listen(topic):
    def show(msg):
        dims = ",".join(f"{d.size}:{d.stride}" for d in msg.layout.dim) or "-"
        sys.stdout.write(f"{dims} {msg.layout.data_offset} {bytes(msg.data).hex()}\n")
        sys.stdout.flush()

    rospy.init_node("ros_peer", anonymous=True, disable_signals=True)
    rospy.Subscriber(topic, UInt8MultiArray, show, queue_size=None)
    rospy.spin()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "listen":
        listen(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
