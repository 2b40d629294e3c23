"""Camera models and camera poses."""

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import (CAMERA_OFFSETS, OUTPUT_POSITION, OUTPUT_ROTATION, make_output, member_doc,
                      pose, vector)

K = [[500.0, 0.0, 320.0], [0.0, 500.0, 240.0], [0.0, 0.0, 1.0]]


def pinhole():
    return qn.Camera(K, 640, 480)


def test_a_pinhole_camera_keeps_focal_lengths_and_principal_point():
    matrix = qn.Camera(numpy.array(K), 640, 480).getIntrinsicMatrix()
    assert matrix.dtype == numpy.float64 and matrix.shape == (3, 3) and matrix.flags.c_contiguous
    assert (matrix == numpy.array(K)).all()
    skewed = [[500.0, 3.0, 320.0], [0.0, 500.0, 240.0], [1.0, 2.0, 5.0]]
    assert (qn.Camera(skewed, 640, 480).getIntrinsicMatrix() == numpy.array(K)).all()


@pytest.mark.parametrize("arguments", [
    ([[500.0, 0.0, 320.0], [0.0, 500.0, 240.0]], 640, 480),
    (K, 640.0, 480), (K, 2**31, 480), ("K", 640, 480)])
def test_camera_construction_refuses_wrong_arguments(arguments):
    with pytest.raises(TypeError):
        qn.Camera(*arguments)


def test_pixels_and_rays_round_trip():
    camera = pinhole()
    for u in numpy.linspace(-100.0, 740.0, 8):
        for v in numpy.linspace(-50.0, 530.0, 7):
            ray = camera.pixelToRay(qn.PixelCoordinates(u, v))
            assert abs(numpy.linalg.norm(vector(ray)) - 1.0) < 1e-12 and ray.z > 0
            assert numpy.isclose(500.0 * ray.x / ray.z + 320.0, numpy.float32(u), atol=1e-9)
            pixel = camera.rayToPixel(qn.Vector3d(3.0 * ray.x, 3.0 * ray.y, 3.0 * ray.z))
            assert abs(pixel.x - u) < 1e-3 and abs(pixel.y - v) < 1e-3


def test_conversions_the_model_cannot_make_give_none():
    camera = pinhole()
    assert camera.rayToPixel(qn.Vector3d(0.0, 0.0, -1.0)) is None
    assert camera.rayToPixel(qn.Vector3d(1.0, 0.0, 0.0)) is None
    outside = camera.rayToPixel(qn.Vector3d(1.0, 0.0, 1.0))
    assert (outside.x, outside.y) == (820.0, 240.0)
    with pytest.raises(TypeError):
        camera.pixelToRay(None)


def test_the_opengl_projection_takes_the_clip_distances_in_single_precision():
    matrix = pinhole().getProjectionMatrixOpenGL(0.1, 100.0)
    assert matrix.dtype == numpy.float64 and matrix.shape == (4, 4)
    near, far = float(numpy.float32(0.1)), float(numpy.float32(100.0))
    assert matrix[2][2] == (far + near) / (far - near)
    assert matrix[2][3] == -2.0 * far * near / (far - near)
    assert matrix[2][2] != (100.0 + 0.1) / (100.0 - 0.1)


def test_camera_docstrings():
    assert member_doc(qn.Camera.getIntrinsicMatrix) == (
        "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
    assert member_doc(qn.Camera.pixelToRay) == (
        "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
        ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray in "
        "camera coordinates on succesful conversion. None otherwise. ")
    assert qn.CameraPose.camera.__doc__ == ":class:`.Camera`: camera parameteres"


def test_camera_poses_of_an_output_follow_the_cameras_offsets():
    output = make_output()
    for index, offset in enumerate(CAMERA_OFFSETS):
        camera_pose = output.getCameraPose(index)
        expected = numpy.array(OUTPUT_POSITION) + OUTPUT_ROTATION @ numpy.array(offset)
        assert numpy.allclose(vector(camera_pose.getPosition()), expected, atol=1e-12)
        assert numpy.allclose(vector(camera_pose.pose.position), expected, atol=1e-12)
        to_world = camera_pose.getCameraToWorldMatrix()
        assert numpy.allclose(to_world[:3, :3], OUTPUT_ROTATION, atol=1e-12)
        assert numpy.allclose(camera_pose.getWorldToCameraMatrix() @ to_world, numpy.eye(4),
                              atol=1e-12)
        assert (camera_pose.camera.getIntrinsicMatrix() ==
                [[400.0, 0.0, 320.0], [0.0, 400.0, 240.0], [0.0, 0.0, 1.0]]).all()


def test_pixel_world_round_trip_through_a_camera_pose():
    camera_pose = make_output().getCameraPose(1)
    origin, direction = camera_pose.pixelToWorld(qn.PixelCoordinates(100.0, 50.0))
    assert numpy.allclose(vector(origin), vector(camera_pose.getPosition()))
    point = vector(origin) + 4.0 * vector(direction)
    pixel = camera_pose.worldToPixel(qn.Vector3d(*point))
    assert abs(pixel.x - 100.0) < 1e-3 and abs(pixel.y - 50.0) < 1e-3
    behind = vector(origin) - 4.0 * vector(direction)
    assert camera_pose.worldToPixel(qn.Vector3d(*behind)) is None


def test_camera_pose_members_copy_in_and_out():
    camera_pose = make_output().getCameraPose(0)
    first = camera_pose.pose
    assert first is not camera_pose.pose
    first.time = 99.0
    assert camera_pose.pose.time == 12.5
    camera_pose.pose = pose(1.0, (5.0, 6.0, 7.0))
    assert (camera_pose.pose.time, camera_pose.getPosition().x) == (1.0, 5.0)
    velocity = camera_pose.velocity
    velocity.x = 3.0
    camera_pose.velocity = velocity
    assert camera_pose.velocity.x == 3.0
    assert camera_pose.camera is camera_pose.camera
    with pytest.raises(AttributeError):
        camera_pose.camera = None
    with pytest.raises(TypeError):
        camera_pose.pose = None
    with pytest.raises(TypeError):
        qn.CameraPose()


def test_a_camera_pose_without_a_model_refuses_the_pixel_conversions():
    frame = testing.makeFrame(0, None, None)
    assert frame.cameraPose.camera is None
    with pytest.raises(RuntimeError, match="^Quorlis error: pixelToWorld: the camera pose has "
                                           "no camera model$"):
        frame.cameraPose.pixelToWorld(qn.PixelCoordinates(1.0, 1.0))
    with pytest.raises(RuntimeError, match="worldToPixel"):
        frame.cameraPose.worldToPixel(qn.Vector3d(0.0, 0.0, 1.0))
