"""The mapping outputs: mapper outputs, maps, key frames, frame sets, frames and markers."""

import gc
import weakref

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import member_doc, pose

WIDTH, HEIGHT, FOCAL = 64, 48, 40.0
DISTORTION = [-0.3, 0.1, 0.001, -0.002, 0.0]
DEPTH_SCALE = 0.001
DEPTH_UNITS = 1000  # a plane one metre in front of the cameras
RGB_OFFSET = (0.05, 0.0, 0.0)  # the colour camera sits 5 cm right of the depth camera
MARKER_CORNERS = [(10.0, 30.0), (30.0, 30.0), (30.0, 10.0), (10.0, 10.0)]


def pixel(x, y):
    return qn.PixelCoordinates(x, y)


def grey_image(seed):
    pixels = numpy.random.default_rng(seed).integers(0, 256, (HEIGHT, WIDTH), dtype=numpy.uint8)
    return pixels, testing.makeBitmap(pixels)


def marker(id, size):
    return testing.makeVisualMarker(
        id=id, size=size, center=pixel(20.0, 20.0),
        corners=[pixel(*corner) for corner in MARKER_CORNERS], hasPose=size > 0,
        pose=pose(0.0, (0.1, 0.2, 0.9)))


def make_frame_set(with_rgb=True, with_depth=True):
    """Primary and secondary grey frames (distorted lenses), a pinhole RGB frame and a depth
    frame of the plane z = 1 m, unregistered (its camera sits apart from the colour camera)."""
    distorted = testing.makeCamera(FOCAL, WIDTH, HEIGHT, DISTORTION)
    pinhole = testing.makeCamera(FOCAL, WIDTH, HEIGHT)
    primary_pixels, primary_image = grey_image(1)
    features = [(11, pixel(20.5, 30.25), qn.Vector3d(0.1, 0.2, 1.0)),
                (12, pixel(40.0, 10.0), qn.Vector3d(-0.3, 0.1, 1.0))]
    primary = testing.makeMappingFrame(
        distorted, pose(5.0, (1.0, 2.0, 3.0)), velocity=qn.Vector3d(0.5, 0.0, 0.0),
        image=primary_image, sparseFeatures=features, visualMarkers=[marker(3, 0.16),
                                                                    marker(4, 0.0)])
    secondary = testing.makeMappingFrame(distorted, pose(5.0, (1.1, 2.0, 3.0)),
                                         image=grey_image(2)[1])
    rgb_pixels = numpy.zeros((HEIGHT, WIDTH, 3), dtype=numpy.uint8)
    rgb_pixels[..., 0] = 200
    rgb = testing.makeMappingFrame(pinhole, pose(5.0, RGB_OFFSET),
                                   image=testing.makeBitmap(rgb_pixels)) if with_rgb else None
    depth_pixels = numpy.full((HEIGHT, WIDTH), DEPTH_UNITS, dtype=numpy.uint16)
    depth = testing.makeMappingFrame(pinhole, pose(5.0), image=testing.makeBitmap(depth_pixels),
                                     depthScale=DEPTH_SCALE) if with_depth else None
    frame_set = testing.makeFrameSet(primary, secondary, rgb, depth, depthRegistered=False)
    return frame_set, primary_pixels, features


def make_output():
    frame_set, _, _ = make_frame_set()
    grey_cloud = testing.makePointCloud(
        positions=numpy.array([[0, 0, 1], [1, 1, 2]], dtype=numpy.float32),
        colors=numpy.array([5, 250], dtype=numpy.uint8))
    key_frames = [testing.makeKeyFrame(id, frame_set if id == 7 else None,
                                       grey_cloud if id == 7 else None,
                                       qn.Vector3d(0.0, 0.0, 0.1 * id)) for id in [9, 2, 7]]
    map_points = {30: qn.Vector3d(3, 0, 0), -4: qn.Vector3d(-4, 0, 0), 12: qn.Vector3d(1, 2, 3)}
    mesh = testing.makeMesh(positions=numpy.eye(3, dtype=numpy.float32),
                            faces=numpy.array([[0, 1, 2]], dtype=numpy.uint32))
    return testing.makeMapperOutput(testing.makeMap(key_frames, map_points), [2, 7, 9],
                                    [30, 12, -4], mesh, True)


def test_a_mapper_output_reads_as_the_native_records():
    output = make_output()
    assert type(output) is qn.mapping.MapperOutput
    assert output.updatedKeyFrames == [2, 7, 9]
    assert output.updatedMapPoints == [30, 12, -4]
    assert output.finalMap is True
    assert type(output.mesh) is qn.mapping.Mesh and output.mesh.faceCount() == 1
    key_frames = output.map.keyFrames
    # Ascending ids, whatever order the map was made in.
    assert list(key_frames) == [2, 7, 9]
    assert list(output.map.mapPoints) == [-4, 12, 30]
    point = output.map.mapPoints[12]
    assert (type(point), point.x, point.y, point.z) == (qn.Vector3d, 1.0, 2.0, 3.0)
    key_frame = key_frames[7]
    assert type(key_frame) is qn.mapping.KeyFrame and key_frame.id == 7
    assert key_frame.angularVelocity.z == pytest.approx(0.7)
    assert type(key_frame.frameSet) is qn.mapping.FrameSet
    assert key_frame.pointCloud.getRGB24Data().tolist() == [[5, 5, 5], [250, 250, 250]]
    assert key_frames[9].frameSet is None and key_frames[9].pointCloud is None
    # The engine's objects keep one Python object while Python holds them.
    assert key_frame.frameSet is key_frame.frameSet
    assert testing.makeMapperOutput(output.map, [], []).mesh is None


def test_lists_and_dicts_are_new_and_copies_stay_apart():
    output = make_output()
    ids = output.updatedKeyFrames
    ids.append(100)
    assert output.updatedKeyFrames == [2, 7, 9] and output.updatedKeyFrames is not ids
    assert output.map.keyFrames is not output.map.keyFrames
    key_frame = output.map.keyFrames[2]
    velocity = key_frame.angularVelocity
    velocity.z = 5.0
    assert key_frame.angularVelocity.z == pytest.approx(0.2)
    marker = output.map.keyFrames[7].frameSet.primaryFrame.visualMarkers[0]
    corners = marker.corners
    assert [(c.x, c.y) for c in corners] == MARKER_CORNERS
    corners[0].x = -1.0
    center = marker.center
    center.x = -1.0
    marker_pose = marker.pose
    marker_pose.time = 99.0
    assert (marker.corners[0].x, marker.center.x, marker.pose.time) == (10.0, 20.0, 0.0)


def test_views_into_the_map_are_read_only_and_its_points_and_poses_copies():
    output = make_output()
    point = output.map.mapPoints[12]
    frame = output.map.keyFrames[7].frameSet.primaryFrame
    camera_pose = frame.cameraPose
    features = frame.sparseFeatures
    point.x = 0.0
    camera_pose.velocity = qn.Vector3d()
    assert point.x == 0.0 and camera_pose.velocity.x == 0.0
    refused = [
        lambda: features.append(qn.FeaturePoint()),
        lambda: features.clear(),
        lambda: features.pop(),
        lambda: features.__setitem__(0, qn.FeaturePoint()),
        lambda: features.__delitem__(0),
        lambda: features.extend([]),
        lambda: features.insert(0, qn.FeaturePoint()),
    ]
    for change in refused:
        with pytest.raises(AttributeError, match="read-only view"):
            change()
    assert output.map.mapPoints[12].x == 1.0
    assert frame.cameraPose.velocity.x == 0.5
    assert [f.id for f in frame.sparseFeatures] == [11, 12]
    # A vector that Python owns still changes.
    own = qn.FeaturePointVector()
    own.append(qn.FeaturePoint())
    assert len(own) == 1
    properties = [(output, "finalMap"), (output, "map"), (output.map, "keyFrames"),
                  (output.map.keyFrames[7], "id"), (frame, "depthScale"), (frame, "image"),
                  (frame.visualMarkers[0], "hasPose")]
    for owner, name in properties:
        with pytest.raises(AttributeError):
            setattr(owner, name, getattr(owner, name))


def test_frames_markers_and_features_equal_the_native_frame():
    frame_set, primary_pixels, features = make_frame_set()
    frame = frame_set.primaryFrame
    assert type(frame) is qn.mapping.Frame and frame is not qn.Frame
    numpy.testing.assert_array_equal(frame.image.toArray(), primary_pixels)
    assert frame.depthScale == -1.0 and frame_set.depthFrame.depthScale == DEPTH_SCALE
    assert frame.cameraPose.pose.position.x == 1.0
    assert frame.cameraPose.camera.getIntrinsicMatrix()[0][0] == FOCAL
    read = [(f.id, f.pixelCoordinates.x, f.pixelCoordinates.y, f.position.z)
            for f in frame.sparseFeatures]
    assert read == [(id, p.x, p.y, q.z) for id, p, q in features]
    assert type(frame.sparseFeatures) is qn.FeaturePointVector
    markers = frame.visualMarkers
    assert [(m.id, m.size, m.hasPose) for m in markers] == [
        (3, pytest.approx(0.16), True), (4, 0.0, False)]
    assert type(markers[0]) is qn.mapping.VisualMarker
    assert markers[0].pose.position.z == 0.9
    assert len(markers[1].corners) == 4
    without = testing.makeFrameSet(frame, None, None, None)
    assert (without.secondaryFrame, without.rgbFrame, without.depthFrame) == (None, None, None)
    no_image = testing.makeMappingFrame(None, pose(1.0))
    assert no_image.image is None and no_image.sparseFeatures.__len__() == 0


def test_undistorted_frames():
    frame_set, _, features = make_frame_set()
    rgb = frame_set.rgbFrame
    # A pinhole frame is not distorted: the same frame comes back.
    assert frame_set.getUndistortedFrame(rgb) is rgb
    primary = frame_set.primaryFrame
    undistorted = frame_set.getUndistortedFrame(primary)
    assert type(undistorted) is qn.mapping.Frame and undistorted is not primary
    assert frame_set.getUndistortedFrame(primary).image is not None
    assert undistorted.cameraPose.pose.time == 5.0
    # Each feature moves to where the pinhole camera sees its ray through the distorted lens.
    distorted_camera = primary.cameraPose.camera
    pinhole_camera = undistorted.cameraPose.camera
    moved = {f.id: f.pixelCoordinates for f in undistorted.sparseFeatures}
    assert moved
    for id, pixel_before, _ in features:
        if id not in moved:
            continue
        expected = pinhole_camera.rayToPixel(distorted_camera.pixelToRay(pixel_before))
        assert (moved[id].x, moved[id].y) == pytest.approx((expected.x, expected.y), abs=0.05)
        assert abs(moved[id].x - pixel_before.x) + abs(moved[id].y - pixel_before.y) > 0.1


def test_aligned_depth_frames():
    frame_set, _, _ = make_frame_set()
    aligned = frame_set.getAlignedDepthFrame(frame_set.rgbFrame)
    assert type(aligned) is qn.mapping.Frame
    assert aligned.depthScale == DEPTH_SCALE
    assert aligned.cameraPose.pose.position.x == RGB_OFFSET[0]
    depth = aligned.image.toArray()
    assert depth.shape == (HEIGHT, WIDTH) and depth.dtype == numpy.uint16
    # The plane stays one metre away; the strip the depth camera does not see stays 0.
    landed = depth[depth > 0]
    assert landed.size > 0.8 * depth.size
    assert numpy.all(landed == DEPTH_UNITS)
    # Registered depth of the target's size comes back itself.
    depth_frame = frame_set.depthFrame
    registered = testing.makeFrameSet(frame_set.primaryFrame, None, depth_frame, depth_frame,
                                      depthRegistered=True)
    assert registered.getAlignedDepthFrame(depth_frame) is depth_frame


def test_frame_set_errors_carry_the_engine_texts():
    frame_set, _, _ = make_frame_set(with_depth=False)
    cases = [
        (lambda: frame_set.getAlignedDepthFrame(None),
         "Quorlis error: getAlignedDepthFrame called with null target"),
        (lambda: frame_set.getAlignedDepthFrame(frame_set.primaryFrame),
         "Quorlis error: getAlignedDepthFrame called with null depth frame"),
        (lambda: frame_set.getUndistortedFrame(None),
         "Quorlis error: getUndistortedFrame called with null distortedFrame"),
        (lambda: frame_set.getUndistortedFrame(testing.makeMappingFrame(None, pose(0.0))),
         "Quorlis error: getUndistortedFrame called with null distortedFrame"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == text
    for wrong in [qn.Vector3d(), 3, testing.makeFrame(0, None, None)]:
        with pytest.raises(TypeError):
            frame_set.getUndistortedFrame(wrong)


def test_views_keep_their_frame_alive_and_copies_nothing():
    # A kept frame keeps its image, one of the engine's frame buffers, and a kept map every frame.
    output = make_output()
    frame_set = output.map.keyFrames[7].frameSet
    frame = frame_set.primaryFrame
    frame_alive = weakref.ref(frame)
    features, marker = frame.sparseFeatures, frame.visualMarkers[0]
    camera_pose = frame.cameraPose
    the_map = output.map
    map_alive = weakref.ref(the_map)
    point = the_map.mapPoints[12]
    key_frame = the_map.keyFrames[7]
    del output, frame_set, frame, the_map
    gc.collect()
    assert frame_alive() is not None and map_alive() is None
    assert [f.id for f in features] == [11, 12]
    assert marker.id == 3 and point.z == 3.0
    del features, marker
    gc.collect()
    assert frame_alive() is None
    assert camera_pose.pose.position.x == 1.0
    # Shared objects outlive the output they came from.
    assert key_frame.frameSet.primaryFrame.image.getWidth() == WIDTH


MEMBERS = {
    "MapperOutput": ("Main mapping output structure", {
        "map": "The current :class:`.Map`",
        "updatedKeyFrames": "List of ``int``. Key frame ids that were updated (created, modified "
                            "or deleted) since the last callback",
        "updatedMapPoints": "List of ``int``. Map points ids that were updated (created, modified "
                            "or deleted) since the last callback",
        "mesh": ":class:`.Mesh` (Optional) dense reconstruction of the map.",
        "finalMap": "A ``bool`` that indicates the map is now final and won't be updated any "
                    "longer. This is true the when the program exits.",
    }),
    "Map": ("A map generated by SLAM", {
        "keyFrames": "Dictionary where key is key frame id (``int``) and value is "
                     ":class:`.KeyFrame`. All key frames belonging to this map. Contains the "
                     "entire map from start to this moment.",
        "mapPoints": "Dictionary where key is map point id (``int``) and value is "
                     ":class:`.Vector3d`. All sparse map points currently in the map.",
    }),
    "KeyFrame": ("A SLAM KeyFrame", {
        "id": "``int`` Unique identifier for this key frame",
        "frameSet": ":class:`.FrameSet` Cameras for this key frame",
        "pointCloud": ":class:`.PointCloud` Point cloud for this key frame in primary frame "
                      "coordinates",
        "angularVelocity": ":class:`.Vector3d` Instantaneous angular velocity vector in SI units "
                           "(rad/s)",
    }),
    "FrameSet": ("A set of camera frames from multiple cameras at a moment of time.", {
        "getUndistortedFrame": "Returns an undistorted version of the input frame (i.e., with "
                               "camera model = undistorted pinhole). If the input frame is not "
                               "distorted, returns the input frame.",
        "getAlignedDepthFrame": "Compute the depth map at the camera pose of the input frame (for "
                                "example rgbFrame). If depthFrame is already aligned to the the "
                                "input camera, returns depthFrame.",
        "primaryFrame": ":class:`.Frame` The primary camera",
        "secondaryFrame": ":class:`.Frame` The secondary camera",
        "rgbFrame": ":class:`.Frame` The RGB camera",
        "depthFrame": ":class:`.Frame` The depth camera",
    }),
    "Frame": ("A single camera frame with a pose and bitmap image", {
        "cameraPose": ":class:`.CameraPose` for this frame",
        "image": ":class:`.Bitmap` Image data if it exists. The bitmap is one of the engine's "
                 "frame buffers: while it, or the frame, frame set or key frame that carries it, "
                 "is kept, the engine has one buffer fewer for new frames. Keep ``toArray()`` of "
                 "it instead.",
        "depthScale": "``float`` Scale of depth image, for non-depth images this is -1.0",
        "sparseFeatures": "List of :class:`.FeaturePoint`. 2D-to-3D sparse feature matches in "
                          "this frame. Empty if not available for this frame type, e.g., depth "
                          "frames. A view that keeps the frame and its image: keep "
                          "``FeaturePointVector(frame.sparseFeatures)`` instead.",
        "visualMarkers": "List of :class:`.VisualMarker`. Visual Markers detected in this frame. "
                         "Only April Tags are supported currently. Always empty if April Tag "
                         "detection is not enabled. Each marker is a view that keeps the frame "
                         "and its image: keep its ``pose``, ``center`` and ``corners``, which are "
                         "copies.",
    }),
    "VisualMarker": (None, {
        "id": "``int`` Visual marker ID",
        "size": "``float`` Visual marker size in meters (note: 0 if not available)",
        "center": ":class:`.PixelCoordinates` Center of the visual marker in image pixel "
                  "coordinates",
        "corners": "List of :class:`.PixelCoordinates`. Corners of the visual marker in image "
                   "pixel coordinates. In visual marker coordinate frame: index 0=bottom-left, "
                   "1=bottom-right, 2=top-right, 3=top-left",
        "hasPose": "``bool`` Flag that indicates if marker has pose information. Currently "
                   "markers with unknown size don't have pose estimate.",
        "pose": ":class:`.Pose` Camera to visual marker transformation (note: identity if size "
                "is not available). The visual marker's coordinate frame is centered at the "
                "center of the marker, with x-axis to the right, y-axis down, and z-axis into "
                "the tag.",
    }),
}


def test_the_submodule_registers_the_classes_in_order_with_their_docstrings():
    names = [name for name in vars(qn.mapping) if not name.startswith("__")]
    assert names == ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame",
                     "PointCloud", "VisualMarker"]
    for name, (doc, members) in MEMBERS.items():
        cls = getattr(qn.mapping, name)
        assert cls.__module__ == "quorlis.mapping"
        with pytest.raises(TypeError):
            cls()
        if doc is not None:
            assert cls.__doc__ == doc
        assert [m for m in vars(cls) if not m.startswith("_")] == list(members), name
        for member, text in members.items():
            attribute = getattr(cls, member)
            if isinstance(attribute, property):
                assert attribute.__doc__ == text, member
            else:
                assert member_doc(attribute) == text, member
    assert qn.mapping.VisualMarker.__doc__.startswith(
        "A visual marker observation in a frame. Only April Tags are supported currently. To "
        "enable April Tag detection in the SDK, see ")
