"""Replays a recording folder from Python and compares the poses with euroc_run's trajectory.

    PYTHONPATH=build/python scripts/python demo/replay_from_python.py RECORDING TRAJECTORY

RECORDING is a session folder recorded by the engine (`euroc_run ... -recordingPath=RECORDING`),
TRAJECTORY the trajectory.txt that euroc_run wrote in the same run. Prints the summary lines of
euroc_run for the replayed outputs and the largest position difference to that trajectory.
"""

import sys

import quorlis


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    recording, trajectory = sys.argv[1:]
    outputs = []
    replay = quorlis.Replay(recording, configuration={"vioThread": False})
    replay.setOutputCallback(outputs.append)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()

    print("outputs: %d" % len(outputs))
    tracking = [o for o in outputs if o.status == quorlis.TrackingStatus.TRACKING]
    if tracking:
        # The recording's clock starts at its first frame.
        print("first TRACKING: %.3f s (%.3f s after the first frame)" % (
            tracking[0].pose.time, tracking[0].pose.time))
    else:
        print("first TRACKING: never")
    if outputs:
        last = outputs[-1]
        p, sigma = last.pose.position, last.positionCovariance.diagonal() ** 0.5
        print("final status: %s" % last.status.name)
        print("final position: %.4f %.4f %.4f m, 1-sigma %.4f %.4f %.4f m" % (
            p.x, p.y, p.z, *sigma))

    with open(trajectory) as lines:
        expected = [[float(v) for v in line.split()[1:4]] for line in lines if line.strip()]
    if len(expected) != len(outputs):
        sys.exit("euroc_run wrote %d poses, the replay gave %d" % (len(expected), len(outputs)))
    largest = max((sum((a - b) ** 2 for a, b in zip(
        (o.pose.position.x, o.pose.position.y, o.pose.position.z), e)) ** 0.5
        for o, e in zip(outputs, expected)), default=0.0)
    print("largest position difference to euroc_run's trajectory: %.9f m" % largest)


if __name__ == "__main__":
    main()
