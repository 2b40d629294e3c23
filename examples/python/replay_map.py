"""Replays a recording folder through the engine with SLAM and prints what comes out.

usage: python replay_map.py RECORDING

The recording is a folder the engine recorded (data.jsonl, the camera videos, calibration.json),
for instance the one `make demo` writes into build/demo-recording.
"""

import sys

import quorlis
from quorlis import mapping


def main(recording: str) -> None:
    positions: list[tuple[float, float, float]] = []
    statuses: list[quorlis.TrackingStatus] = []
    # Every key frame the map has held, with the points of its cloud.
    cloud_sizes: dict[int, int] = {}

    def on_output(output: quorlis.VioOutput) -> None:
        # Outputs come from a small pool: keep values taken from them, not the outputs.
        position = output.pose.position
        positions.append((position.x, position.y, position.z))
        statuses.append(output.status)

    def on_map(update: mapping.MapperOutput) -> None:
        for key_frame_id, key_frame in update.map.keyFrames.items():
            cloud = key_frame.pointCloud
            cloud_sizes[key_frame_id] = 0 if cloud is None else cloud.size()

    # A key frame's point cloud comes from depth: here the stereo depth of the key frame's
    # undistorted, rectified image pair. Without these four entries the key frames have none.
    depth_clouds = {"computeStereoDepth": True, "slamStereoDepth": True,
                    "undistortEnabled": True, "rectifyFrames": True}
    replay = quorlis.Replay(recording, mapperCallback=on_map,
                            configuration={"useSlam": True, "vioThread": False, **depth_clouds})
    replay.setOutputCallback(on_output)
    replay.setPlaybackSpeed(-1.0)  # as fast as the engine goes
    replay.runReplay()

    tracked = sum(status == quorlis.TrackingStatus.TRACKING for status in statuses)
    print(f"{len(positions)} outputs, {tracked} of them TRACKING")
    if positions:
        print("last position: {:.3f} {:.3f} {:.3f} m".format(*positions[-1]))
    with_cloud = sum(size > 0 for size in cloud_sizes.values())
    print(f"{len(cloud_sizes)} key frames, {with_cloud} with a point cloud, "
          f"{sum(cloud_sizes.values())} points in their clouds")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.split("\n\n")[1])
    main(sys.argv[1])
