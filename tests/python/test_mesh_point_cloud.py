"""Meshes and point clouds of the mapping output: counts, numpy copies and single points."""

import re
import tracemalloc

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import member_doc

POSITIONS = numpy.array([[0.0, 0.0, 1.0], [1.0, 0.5, 2.0], [-1.5, 2.0, 3.0], [0.25, -0.75, 4.0]],
                        dtype=numpy.float32)
NORMALS = numpy.array([[0.0, 0.0, -1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.6, 0.8, 0.0]],
                      dtype=numpy.float32)
GREY = numpy.array([10, 200, 0, 255], dtype=numpy.uint8)
RGB = numpy.array([[1, 2, 3], [40, 50, 60], [255, 0, 128], [7, 8, 9]], dtype=numpy.uint8)
FACES = numpy.array([[0, 1, 2], [0, 2, 3]], dtype=numpy.uint32)
# Two normals only: the mesh has fewer normals than vertices.
MESH_NORMALS = NORMALS[:2]
NORMAL_INDICES = numpy.array([[0, 0, 1], [1, 1, 0]], dtype=numpy.uint32)


def range_check(index, size):
    return "vector::_M_range_check: __n (which is %d) >= this->size() (which is %d)" % (
        index, size)


def assert_fresh_copy(array, expected, dtype):
    """A new owning, writable, C-contiguous (rows, 3) array equal to `expected`."""
    assert array.dtype == dtype
    assert array.shape == (len(expected), 3)
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert array.base is None
    numpy.testing.assert_array_equal(array, expected)


# (name, cloud arguments, size, with normals, with colours, expected colours or None)
CLOUDS = [
    ("grey", dict(positions=POSITIONS, normals=NORMALS, colors=GREY), True, True,
     numpy.repeat(GREY[:, None], 3, axis=1)),
    ("rgb", dict(positions=POSITIONS, colors=RGB), False, True, RGB),
    ("plain", dict(positions=POSITIONS), False, False, None),
]


@pytest.mark.parametrize("name,arguments,with_normals,with_colors,colors", CLOUDS,
                         ids=[c[0] for c in CLOUDS])
def test_point_cloud_data_equals_the_native_points(name, arguments, with_normals, with_colors,
                                                   colors):
    cloud = testing.makePointCloud(**arguments)
    assert type(cloud) is qn.mapping.PointCloud
    assert cloud.size() == 4 and cloud.empty() is False
    assert cloud.hasNormals() is with_normals and cloud.hasColors() is with_colors
    assert_fresh_copy(cloud.getPositionData(), POSITIONS, numpy.float32)
    # Missing attributes give no rows, never unfilled memory.
    assert_fresh_copy(cloud.getNormalData(), NORMALS if with_normals else numpy.zeros((0, 3)),
                      numpy.float32)
    assert_fresh_copy(cloud.getRGB24Data(), colors if with_colors else numpy.zeros((0, 3)),
                      numpy.uint8)
    for i in range(4):
        position = cloud.getPosition(i)
        assert type(position) is qn.Vector3f
        assert [position.x, position.y, position.z] == POSITIONS[i].tolist()
        if with_normals:
            normal = cloud.getNormal(i)
            assert [normal.x, normal.y, normal.z] == NORMALS[i].tolist()
        if with_colors:
            assert cloud.getRGB24(i) == colors[i].tolist()
            assert cloud.getRGB24Data()[i].tolist() == cloud.getRGB24(i)


def test_point_cloud_index_errors_carry_the_standard_texts():
    grey = testing.makePointCloud(positions=POSITIONS, colors=GREY)
    rgb = testing.makePointCloud(positions=POSITIONS, colors=RGB)
    cases = [
        (lambda: grey.getPosition(4), range_check(4, 4)),
        (lambda: grey.getNormal(0), range_check(0, 0)),
        (lambda: grey.getRGB24(4), range_check(4, 4)),
        # The first byte of point 4 of a three-channel cloud.
        (lambda: rgb.getRGB24(4), range_check(12, 12)),
    ]
    for call, text in cases:
        with pytest.raises(IndexError) as raised:
            call()
        assert str(raised.value) == text
    last = grey.getPosition(3)
    assert [last.x, last.y, last.z] == grey.getPositionData()[-1].tolist()
    for index in [-1, 0.0, "0", None]:
        with pytest.raises(TypeError):
            grey.getPosition(index)


def test_arrays_are_independent_copies():
    cloud = testing.makePointCloud(positions=POSITIONS, normals=NORMALS, colors=RGB)
    mesh = testing.makeMesh(positions=POSITIONS, normals=MESH_NORMALS, faces=FACES,
                            normalIndices=NORMAL_INDICES)
    for method in [cloud.getPositionData, cloud.getNormalData, cloud.getRGB24Data,
                   mesh.getPositionData, mesh.getNormalData, mesh.getFaceVertices,
                   mesh.getFaceNormals]:
        first, second = method(), method()
        assert first is not second
        expected = second.copy()
        first[...] = 0
        numpy.testing.assert_array_equal(second, expected)
        numpy.testing.assert_array_equal(method(), expected)
    position = cloud.getPosition(0)
    position.x = 99.0
    assert cloud.getPosition(0).x == 0.0


def test_mesh_data_equals_the_native_mesh():
    mesh = testing.makeMesh(positions=POSITIONS, normals=MESH_NORMALS, faces=FACES,
                            normalIndices=NORMAL_INDICES)
    assert type(mesh) is qn.mapping.Mesh
    assert (mesh.empty(), mesh.hasNormals()) == (False, True)
    assert (mesh.vertexCount(), mesh.normalCount(), mesh.faceCount()) == (4, 2, 2)
    assert_fresh_copy(mesh.getPositionData(), POSITIONS, numpy.float32)
    assert_fresh_copy(mesh.getNormalData(), MESH_NORMALS, numpy.float32)
    assert_fresh_copy(mesh.getFaceVertices(), FACES, numpy.uint32)
    assert_fresh_copy(mesh.getFaceNormals(), NORMAL_INDICES, numpy.uint32)
    assert mesh.getFaceVertices().max() < mesh.vertexCount()


def test_meshes_without_normals_and_empty_ones_give_arrays_without_rows():
    plain = testing.makeMesh(positions=POSITIONS, faces=FACES)
    assert (plain.hasNormals(), plain.normalCount(), plain.faceCount()) == (False, 0, 2)
    assert_fresh_copy(plain.getNormalData(), numpy.zeros((0, 3)), numpy.float32)
    # Two faces, but no normal indices: no rows rather than two rows of unfilled memory.
    assert_fresh_copy(plain.getFaceNormals(), numpy.zeros((0, 3)), numpy.uint32)
    assert_fresh_copy(plain.getFaceVertices(), FACES, numpy.uint32)

    empty = testing.makeMesh(positions=numpy.zeros((0, 3), dtype=numpy.float32))
    assert (empty.empty(), empty.vertexCount(), empty.faceCount()) == (True, 0, 0)
    for array, dtype in [(empty.getPositionData(), numpy.float32),
                         (empty.getNormalData(), numpy.float32),
                         (empty.getFaceVertices(), numpy.uint32),
                         (empty.getFaceNormals(), numpy.uint32)]:
        assert_fresh_copy(array, numpy.zeros((0, 3)), dtype)

    cloud = testing.makePointCloud(positions=numpy.zeros((0, 3), dtype=numpy.float32))
    assert (cloud.size(), cloud.empty(), cloud.hasColors()) == (0, True, False)
    assert_fresh_copy(cloud.getPositionData(), numpy.zeros((0, 3)), numpy.float32)
    with pytest.raises(IndexError) as raised:
        cloud.getPosition(0)
    assert str(raised.value) == range_check(0, 0)


def test_classes_members_and_docstrings():
    for cls in [qn.mapping.Mesh, qn.mapping.PointCloud]:
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "quorlis.mapping"
    assert qn.mapping.Mesh.__doc__ == (
        "A generic 3D mesh with a few optional properties (e.g., normals).")
    assert qn.mapping.PointCloud.__doc__ == (
        "Point cloud with position, and optional point normal and color data")
    mesh_members = {
        "empty": "True when mesh has no vertices",
        "vertexCount": "Number of vertices (N)",
        "normalCount": "Number of normals (M)",
        "faceCount": "Number of faces (L)",
        "hasNormals": "True when mesh has normal data",
        "getPositionData": "A numpy array of size Nx3 that contains all vertex positions",
        "getNormalData": "A numpy array of size Mx3 that contains all vertex normals if they exist",
        "getFaceVertices": "A numpy array of size Lx3 that contains all face vertex indices.",
        "getFaceNormals":
            "A numpy array of size Lx3 that contains all face normals indices if they exist",
    }
    cloud_members = {
        "size": "Number of points",
        "empty": "True when point cloud has no points",
        "hasNormals": "True when point cloud has normal data",
        "hasColors": "True when point cloud has color data",
        "getPosition": "Get position of a single point",
        "getNormal": "Get normal of a single point. Check first that normal data exists for this "
                     "point cloud",
        "getRGB24": "Get color of a single point. Check first that color data exists for this "
                    "point cloud",
        "getPositionData": "A numpy array of size Nx3 that contains all point positions",
        "getNormalData": "A numpy array of size Nx3 that contains all point normals if they exist",
        "getRGB24Data": "A numpy array of size Nx3 that contains all point colors if they exist",
    }
    for cls, members in [(qn.mapping.Mesh, mesh_members), (qn.mapping.PointCloud, cloud_members)]:
        names = [name for name in vars(cls) if not name.startswith("_")]
        assert names == list(members)
        for name, doc in members.items():
            assert member_doc(getattr(cls, name)) == doc, name
    assert re.search(r"numpy\.float32", qn.mapping.PointCloud.getPositionData.__doc__)
    assert re.search(r"numpy\.uint8", qn.mapping.PointCloud.getRGB24Data.__doc__)


def test_arrays_are_made_with_one_copy_each():
    # numpy reports its data buffers to tracemalloc: one copy of the rows is all that may be
    # allocated; an intermediate list, or a second copy, would show in the peak.
    count = 200_000
    positions = numpy.arange(count * 3, dtype=numpy.float32).reshape(count, 3)
    colors = numpy.arange(count * 3, dtype=numpy.uint32).astype(numpy.uint8).reshape(count, 3)
    cloud = testing.makePointCloud(positions=positions, colors=colors)
    cloud.getRGB24Data()  # the engine packs its colour buffer on the first call
    for method, expected in [(cloud.getPositionData, positions), (cloud.getRGB24Data, colors)]:
        tracemalloc.start()
        try:
            array = method()
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        numpy.testing.assert_array_equal(array, expected)
        assert array.nbytes <= peak < array.nbytes + 64 * 1024
