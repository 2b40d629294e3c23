"""Replays a recording folder from Python and compares the poses with the recorded run's.

    PYTHONPATH=build/python scripts/python demo/replay_from_python.py RECORDING TRAJECTORY

RECORDING is a session folder recorded by the engine (`euroc_demo ... -recordingPath=RECORDING`,
or euroc_run's), TRAJECTORY the trajectory.txt that the program wrote in the same run. Prints the
summary lines of euroc_run for the replayed outputs and the largest position difference to that
trajectory.
"""

import sys

import quorlis


class Output:
    """What the summary and the comparison read of one output (its status attribute is a view
    that keeps the output alive, so only its name is kept)."""

    def __init__(self, output):
        self.status = output.status.name
        self.time = output.pose.time
        p = output.pose.position
        self.position = (p.x, p.y, p.z)
        self.sigma = output.positionCovariance.diagonal() ** 0.5


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    recording, trajectory = sys.argv[1:]
    outputs = []
    # The engine reuses a bounded pool of output objects: keep copies of what is compared, not the
    # outputs themselves.
    replay = quorlis.Replay(recording, configuration={"vioThread": False})
    replay.setOutputCallback(lambda output: outputs.append(Output(output)))
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()

    print("outputs: %d" % len(outputs))
    tracking = [o for o in outputs if o.status == quorlis.TrackingStatus.TRACKING.name]
    if tracking:
        # The recording's clock is the recorded run's: its zero is that run's first input, which
        # may be an IMU sample well before the first frame.
        print("first TRACKING: %.3f s on the recording's clock, %.3f s after the first output" % (
            tracking[0].time, tracking[0].time - outputs[0].time))
    else:
        print("first TRACKING: never")
    if outputs:
        last = outputs[-1]
        print("final status: %s" % last.status)
        print("final position: %.4f %.4f %.4f m, 1-sigma %.4f %.4f %.4f m" % (
            *last.position, *last.sigma))

    with open(trajectory) as lines:
        expected = [[float(v) for v in line.split()[1:4]] for line in lines if line.strip()]
    if len(expected) != len(outputs):
        sys.exit("the recorded run wrote %d poses, the replay gave %d" % (
            len(expected), len(outputs)))
    largest = max((sum((a - b) ** 2 for a, b in zip(o.position, e)) ** 0.5
                   for o, e in zip(outputs, expected)), default=0.0)
    print("largest position difference to the recorded run's trajectory: %.9f m" % largest)


if __name__ == "__main__":
    main()
