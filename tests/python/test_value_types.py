"""Vectors, pixel coordinates, quaternions, poses, WGS coordinates and feature points."""

import numpy
import pytest

import quorlis_native as qn
from conftest import member_doc, pose


@pytest.mark.parametrize("cls, fields", [
    (qn.Vector3d, "xyz"), (qn.Vector3f, "xyz"), (qn.PixelCoordinates, "xy"),
    (qn.WgsCoordinates, ["latitude", "longitude", "altitude"])])
def test_default_construction_gives_zeros_and_fields_are_writable(cls, fields):
    value = cls()
    assert [getattr(value, f) for f in fields] == [0.0] * len(fields)
    for i, field in enumerate(fields):
        setattr(value, field, i + 1)
    assert [getattr(value, f) for f in fields] == [float(i + 1) for i in range(len(fields))]
    assert all(type(getattr(value, f)) is float for f in fields)


def test_positional_constructors_convert_numbers_and_refuse_the_rest():
    v = qn.Vector3d(1, 2, numpy.float32(3))
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
    assert qn.Vector3f(0.1, 0, 0).x == 0.10000000149011612
    assert qn.PixelCoordinates(0.1, 0).x == 0.10000000149011612
    with pytest.raises(TypeError):
        qn.Vector3d(x=1.0, y=2.0, z=3.0)
    with pytest.raises(TypeError):
        qn.Vector3d(1.0, 2.0)
    with pytest.raises(TypeError):
        qn.Vector3d("1", 2.0, 3.0)
    with pytest.raises(TypeError):
        v.x = "1"
    single = qn.Vector3f()
    single.y = 0.1
    assert single.y == 0.10000000149011612


@pytest.mark.parametrize("cls", [qn.Quaternion, qn.Pose])
def test_quaternions_and_poses_have_no_constructor(cls):
    with pytest.raises(TypeError) as error:
        cls()
    assert str(error.value) == f"quorlis.{cls.__name__}: No constructor defined!"


def test_quaternion_attributes_start_with_the_scalar_part():
    names = [name for name in vars(qn.Quaternion) if not name.startswith("_")]
    assert names == ["w", "x", "y", "z"]
    q = pose(0.0).orientation
    assert (q.w, q.x, q.y, q.z) == (1.0, 0.0, 0.0, 0.0)


def test_pose_members_hand_out_copies_and_take_whole_values():
    p = pose(3.0, (1.0, 2.0, 3.0))
    position = p.position
    position.x = 10.0
    assert p.position.x == 1.0 and p.position is not p.position
    p.position = position
    assert (p.position.x, p.position.y) == (10.0, 2.0)
    q = p.orientation
    q.w, q.z = 0.0, 1.0
    assert p.orientation.w == 1.0
    p.orientation = q
    assert (p.orientation.w, p.orientation.z) == (0.0, 1.0)
    p.time = 4
    assert p.time == 4.0
    with pytest.raises(TypeError):
        p.position = None
    with pytest.raises(TypeError):
        p.orientation = position
    assert p.position.x == 10.0


def test_pose_docstrings():
    assert qn.Pose.time.__doc__ == (
        "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
    assert qn.Pose.position.__doc__ == ":class:`.Vector3d` position of the IMU / camera"
    assert qn.Pose.orientation.__doc__ == (
        ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
    assert member_doc(qn.Pose.asMatrix) == (
        "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
    assert member_doc(qn.Pose.fromMatrix) == (
        "Create a pose from a timestamp and 4x4 local-to-world matrix")


def random_rotation(generator):
    w, x, y, z = generator.normal(size=4)
    n = numpy.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return numpy.array([
        [w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]])


def test_from_matrix_then_as_matrix_gives_the_matrix_back():
    generator = numpy.random.default_rng(53)
    worst = 0.0
    for _ in range(1000):
        matrix = numpy.eye(4)
        matrix[:3, :3] = random_rotation(generator)
        matrix[:3, 3] = generator.uniform(-100, 100, size=3)
        result = qn.Pose.fromMatrix(1.5, matrix.tolist()).asMatrix()
        worst = max(worst, numpy.abs(result - matrix).max())
    assert worst < 1e-12


def test_from_matrix_of_the_identity_and_its_matrix():
    p = qn.Pose.fromMatrix(7.25, numpy.eye(4))
    assert p.time == 7.25
    q = p.orientation
    assert (q.w, q.x, q.y, q.z) == (1.0, 0.0, 0.0, 0.0)
    assert (p.position.x, p.position.y, p.position.z) == (0.0, 0.0, 0.0)
    matrix = p.asMatrix()
    assert matrix.dtype == numpy.float64 and matrix.shape == (4, 4)
    assert matrix.flags.c_contiguous and matrix.flags.owndata and matrix.flags.writeable
    assert (matrix == numpy.eye(4)).all()


def test_from_matrix_ignores_the_bottom_row_and_takes_tuples():
    rows = ((0.0, -1.0, 0.0, 1.0), (1.0, 0.0, 0.0, 2.0), (0.0, 0.0, 1.0, 3.0), (5.0, 6.0, 7.0, 8.0))
    matrix = qn.Pose.fromMatrix(0.0, rows).asMatrix()
    assert numpy.allclose(matrix[:3], numpy.array(rows)[:3], atol=1e-15)
    assert (matrix[3] == [0.0, 0.0, 0.0, 1.0]).all()


@pytest.mark.parametrize("matrix", [
    numpy.eye(3).tolist(), numpy.eye(4)[:, :3].tolist(), numpy.eye(4)[:3].tolist(),
    [[1.0, 0.0, 0.0, "0"], [0.0] * 4, [0.0] * 4, [0.0] * 4]])
def test_from_matrix_refuses_other_shapes_and_non_numbers(matrix):
    with pytest.raises(TypeError):
        qn.Pose.fromMatrix(0.0, matrix)


def test_as_matrix_does_not_normalise_the_quaternion():
    p = pose(0.0)
    q = p.orientation
    q.w = 2.0
    p.orientation = q
    assert (p.asMatrix()[:3, :3] == 4 * numpy.eye(3)).all()


def test_feature_points_are_zero_when_made_and_read_only():
    point = qn.FeaturePoint()
    assert point.id == 0
    assert (point.pixelCoordinates.x, point.pixelCoordinates.y) == (0.0, 0.0)
    position = point.position
    assert (position.x, position.y, position.z) == (0.0, 0.0, 0.0)
    for member in ["id", "pixelCoordinates", "position"]:
        with pytest.raises(AttributeError):
            setattr(point, member, getattr(point, member))
    assert qn.FeaturePoint.id.__doc__ == "An ``int`` ID to identify same points in different frames."
    assert qn.FeaturePoint.pixelCoordinates.__doc__ == (
        ":class:`.PixelCoordinates` of the observation in the camera frame.")
    assert qn.FeaturePoint.position.__doc__ == (
        ":class:`.Vector3d` global position of the feature point.")


def test_copied_members_read_subclasses_and_refuse_other_objects():
    class Point(qn.FeaturePoint):
        pass

    assert Point().position.z == 0.0
    with pytest.raises(TypeError, match="FeaturePoint"):
        qn.FeaturePoint.position.fget(qn.Vector3d())
    with pytest.raises(TypeError):
        qn.FeaturePoint.position.fget(None)


def test_feature_point_vectors_behave_as_lists():
    points = qn.FeaturePointVector()
    assert len(points) == 0 and not points
    points.append(qn.FeaturePoint())
    assert len(points) == 1 and points
    assert points[-1].id == 0
    tail = points[1:]
    assert type(tail) is qn.FeaturePointVector and len(tail) == 0
    points.extend([qn.FeaturePoint(), qn.FeaturePoint()])
    points.insert(0, qn.FeaturePoint())
    assert len(points) == 4 and len(list(points)) == 4
    assert len(points[::2]) == 2
    copy = qn.FeaturePointVector(points)
    del copy[1:3]
    assert (len(copy), len(points)) == (2, 4)
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have "
                       "different sizes!$"):
        points[0:2] = copy[0:1]
    while points:
        assert points.pop().id == 0
    with pytest.raises(IndexError):
        points.pop()
    with pytest.raises(IndexError):
        points[0]
    with pytest.raises(TypeError):
        points.append(qn.Vector3d())
    with pytest.raises(RuntimeError):
        points.extend([qn.Vector3d()])


def test_feature_point_vector_elements_are_copies_that_outlive_changes_of_the_vector():
    points = qn.FeaturePointVector([qn.FeaturePoint() for _ in range(3)])
    by_index = points[1]
    iterator = iter(points)
    by_iteration = next(iterator)
    points.clear()
    points.extend([qn.FeaturePoint() for _ in range(1000)])
    del points
    assert by_index.id == 0 and by_iteration.position.z == 0.0
    assert by_index is not by_iteration
