"""VIO outputs and their global poses: members, copies and views, lifetimes, the output pool."""

import gc
import json
import weakref

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import (CAMERA_OFFSETS, GLOBAL_COORDINATES, OUTPUT_POSITION, OUTPUT_ROTATION,
                      OUTPUT_TIME, POSITION_COVARIANCE, TRAIL_TIMES, VELOCITY_COVARIANCE,
                      make_output, member_doc, pinhole_calibration, vector, wgs)


def test_members_read_the_record():
    output = make_output(tag=7)
    assert type(output) is qn.VioOutput
    assert output.status == qn.TrackingStatus.TRACKING
    assert output.pose.time == OUTPUT_TIME
    assert numpy.allclose(output.pose.asMatrix()[:3, :3], OUTPUT_ROTATION, atol=1e-15)
    assert tuple(vector(output.pose.position)) == OUTPUT_POSITION
    assert tuple(vector(output.velocity)) == (0.5, -0.25, 0.125)
    assert tuple(vector(output.angularVelocity)) == (0.0, 0.0, 0.25)
    assert output.tag == 7 and make_output().tag == 0
    assert [p.time for p in output.poseTrail] == list(TRAIL_TIMES)
    assert [p.position.x for p in output.poseTrail] == list(TRAIL_TIMES)
    assert output.globalPose is None
    for name, expected in [("positionCovariance", POSITION_COVARIANCE),
                           ("velocityCovariance", VELOCITY_COVARIANCE)]:
        array = getattr(output, name)
        assert array.dtype == numpy.float64 and array.shape == (3, 3)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
        assert (array == numpy.array(expected)).all()
        array[0, 0] = -1.0
        assert getattr(output, name)[0, 0] == expected[0][0]


def test_value_members_are_new_copies_and_status_a_distinct_equal_object():
    output = make_output()
    first, second = output.pose, output.pose
    assert first is not second
    first.time = 0.0
    assert second.time == OUTPUT_TIME and output.pose.time == OUTPUT_TIME
    assert output.status == qn.TrackingStatus.TRACKING
    assert output.status is not qn.TrackingStatus.TRACKING
    assert make_output(status=5).status.name == "???"


def test_outputs_are_read_only_windows():
    output = make_output()
    for member in ["status", "pose", "tag", "poseTrail", "globalPose", "positionCovariance"]:
        with pytest.raises(AttributeError):
            setattr(output, member, getattr(output, member))
    with pytest.raises(TypeError):
        qn.VioOutput()
    with pytest.raises(TypeError):
        qn.GnssVioOutput()
    assert not hasattr(output, "acceleration") and not hasattr(output, "featurePoints")


def test_pose_trail_entries_are_copies():
    output = make_output()
    trail = output.poseTrail
    assert trail is not output.poseTrail and trail[0] is not output.poseTrail[0]
    entry = trail[0]
    entry.time = 1.0
    entry.position = qn.Vector3d(5.0, 0.0, 0.0)
    assert (entry.time, entry.position.x) == (1.0, 5.0)
    assert [(p.time, p.position.x) for p in output.poseTrail] == [(t, t) for t in TRAIL_TIMES]


def test_camera_poses_by_index():
    output = make_output()
    assert output.getCameraPose(1).pose.time == OUTPUT_TIME
    for index in [len(CAMERA_OFFSETS), -1]:
        with pytest.raises(IndexError):
            output.getCameraPose(index)
    for index in [0.0, "0", 2**31]:
        with pytest.raises(TypeError):
            output.getCameraPose(index)


def test_the_json_form_is_one_object():
    document = json.loads(make_output(tag=3).asJson())
    assert isinstance(document, dict)
    assert document["time"] == OUTPUT_TIME
    assert document["status"] == "TRACKING"


def test_docstrings_of_output_members():
    assert qn.VioOutput.status.__doc__ == "current :class:`.TrackingStatus`"
    assert qn.VioOutput.tag.__doc__ == "input tag from ``addTrigger``. Set to 0 for other outputs."
    assert qn.VioOutput.poseTrail.__doc__ == (
        "trail of smoothed historical poses (list of :class:`.Pose` objects)")
    assert member_doc(qn.VioOutput.getCameraPose) == (
        ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
        "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. ")
    assert member_doc(qn.VioOutput.asJson) == "a JSON representation of this object"
    assert member_doc(qn.GnssVioOutput.getEnuCameraPose) == (
        "Get the global pose of a particular camera. The \"world\" coordinate system of the camera "
        "pose is an East-North-Up system, whose origin is at the given WGS84 coordinates.")


def test_the_global_pose():
    output = make_output(with_global_pose=True)
    global_pose = output.globalPose
    assert type(global_pose) is qn.GnssVioOutput
    # A copy on every reading, which the output's own global pose does not depend on.
    assert output.globalPose is not global_pose
    assert output.globalPose.coordinates.latitude == GLOBAL_COORDINATES[0]
    coordinates = global_pose.coordinates
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == GLOBAL_COORDINATES
    assert global_pose.orientation.w == output.pose.orientation.w
    assert tuple(vector(global_pose.velocity)) == (0.5, -0.25, 0.125)
    assert tuple(vector(global_pose.angularVelocity)) == (0.0, 0.0, 0.25)
    assert global_pose.enuPositionCovariance == POSITION_COVARIANCE
    assert global_pose.velocityCovariance == VELOCITY_COVARIANCE
    assert global_pose.status == qn.GnssVioOutputStatus.GNSS
    assert global_pose.status is not qn.GnssVioOutputStatus.GNSS
    camera_pose = global_pose.getEnuCameraPose(0, wgs(*GLOBAL_COORDINATES))
    assert numpy.allclose(vector(camera_pose.getPosition()), [0.0, 0.0, 0.0], atol=1e-6)
    assert camera_pose.camera is not None
    with pytest.raises(IndexError):
        global_pose.getEnuCameraPose(2, wgs(*GLOBAL_COORDINATES))
    with pytest.raises(TypeError):
        global_pose.getEnuCameraPose(0, None)
    with pytest.raises(TypeError):
        global_pose.getEnuCameraPose(0, qn.Vector3d())


def test_kept_global_poses_leave_the_engines_record():
    output = make_output(with_global_pose=True)
    kept = [output.globalPose for _ in range(3)]
    assert testing.globalPoseOwners(output) == 1
    del output
    gc.collect()
    assert [pose.coordinates.latitude for pose in kept] == [GLOBAL_COORDINATES[0]] * 3
    camera_pose = kept[0].getEnuCameraPose(0, wgs(*GLOBAL_COORDINATES))
    assert numpy.allclose(vector(camera_pose.getPosition()), [0.0, 0.0, 0.0], atol=1e-6)


def keeps_parent_alive(make_view):
    """Whether a view keeps its parent alive after every other reference is gone."""
    output = make_output(with_global_pose=True)
    parent = weakref.ref(output)
    view = make_view(output)
    del output
    gc.collect()
    alive = parent() is not None
    del view
    gc.collect()
    assert parent() is None
    return alive


# What an application keeps of an output: none of it holds the output, which the engine's store
# of outputs would miss.
@pytest.mark.parametrize("make_copy", [
    lambda output: output.status, lambda output: output.pose,
    lambda output: output.poseTrail, lambda output: output.poseTrail[2],
    lambda output: output.positionCovariance, lambda output: output.getCameraPose(0),
    lambda output: output.asJson(), lambda output: output.globalPose,
], ids=["status", "pose", "poseTrail", "poseTrail entry", "positionCovariance", "getCameraPose",
        "asJson", "globalPose"])
def test_copies_do_not_hold_their_output(make_copy):
    assert not keeps_parent_alive(make_copy)


ENGINE_CONFIGURATION = ("useCameraFrames: false\nvioThread: false\nframesPaceImu: false\n"
                        "useOutputThreads: false\n")
POOL_MESSAGE = "Quorlis ERROR: Out of output objects. Do not store VioOutput!\n"


def test_an_application_that_keeps_every_output_empties_the_pool(capfd):
    held = []
    driver = testing.VioDriver(pinhole_calibration(), ENGINE_CONFIGURATION, held.append)
    driver.feedRest(0.0, 1.0)
    time = 1.0
    for tag in range(1, 121):
        driver.addTrigger(time, tag)
        driver.feedRest(time, time + 0.05)
        time += 0.05
    # Twenty outputs lost, said once.
    assert capfd.readouterr().err.count(POOL_MESSAGE) == 1
    assert len(held) == 100
    assert [output.tag for output in held] == list(range(1, 101))

    held.clear()
    for tag in range(121, 131):
        driver.addTrigger(time, tag)
        driver.feedRest(time, time + 0.05)
        time += 0.05
    driver.close()
    assert POOL_MESSAGE not in capfd.readouterr().err
    assert [output.tag for output in held] == list(range(121, 131))
