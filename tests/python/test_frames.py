"""Frames and bitmaps: pixels as numpy arrays, views and lifetimes."""

import gc
import weakref

import numpy
import pytest

import quorlis_native as qn
import quorlis_native_testing as testing
from conftest import make_output, member_doc

HEIGHT, WIDTH = 48, 64


def random_pixels(dtype, channels):
    generator = numpy.random.default_rng(channels)
    shape = (HEIGHT, WIDTH) if channels == 1 else (HEIGHT, WIDTH, channels)
    return generator.integers(0, numpy.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)


@pytest.mark.parametrize("row_padding", [0, 5], ids=["packed", "strided"])
@pytest.mark.parametrize("color_format, dtype, channels", [
    (qn.ColorFormat.GRAY, numpy.uint8, 1),
    (qn.ColorFormat.GRAY16, numpy.uint16, 1),
    (qn.ColorFormat.RGB, numpy.uint8, 3),
    (qn.ColorFormat.RGBA, numpy.uint8, 4),
], ids=lambda value: getattr(value, "name", None))
def test_to_array_copies_the_pixels(color_format, dtype, channels, row_padding):
    pixels = random_pixels(dtype, channels)
    bitmap = testing.makeBitmap(pixels, row_padding)
    assert bitmap.getColorFormat() == color_format
    assert (bitmap.getWidth(), bitmap.getHeight()) == (WIDTH, HEIGHT)
    array = bitmap.toArray()
    item = numpy.dtype(dtype).itemsize
    assert array.dtype == dtype and array.shape == pixels.shape
    assert array.strides == ((WIDTH * channels * item, item) if channels == 1
                             else (WIDTH * channels, channels, 1))
    assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
    assert (array == pixels).all()
    array[...] = 0
    assert (bitmap.toArray() == pixels).all()


def test_arrays_outlive_their_bitmap_and_frame():
    pixels = random_pixels(numpy.uint8, 3)
    frame = testing.makeFrame(1, None, testing.makeBitmap(pixels, 3))
    array = frame.image.toArray()
    bitmap = weakref.ref(frame.image)
    del frame
    gc.collect()
    assert bitmap() is None
    assert (array == pixels).all()


@pytest.mark.parametrize("pixels, value", [
    (numpy.zeros((4, 6), numpy.float32), 8),
    (numpy.zeros((4, 6, 2), numpy.uint8), 10),
], ids=["float", "two channels"])
def test_other_formats_are_refused(pixels, value):
    bitmap = testing.makeBitmap(pixels)
    assert bitmap.getColorFormat().value == value
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == f"Quorlis ERROR: Unsupported color format: {value}"


def test_a_bitmap_without_pixels_is_refused():
    with pytest.raises(RuntimeError, match="^Quorlis error: "):
        testing.makeBitmap(numpy.zeros((0, 0), numpy.uint8)).toArray()


def test_frame_members():
    camera_pose = make_output().getCameraPose(1)
    bitmap = testing.makeBitmap(random_pixels(numpy.uint8, 1))
    frame = testing.makeFrame(1, camera_pose, bitmap)
    assert type(frame) is qn.Frame
    assert frame.index == 1
    assert frame.image is bitmap
    assert frame.cameraPose.pose.time == camera_pose.pose.time
    assert frame.cameraPose.camera is camera_pose.camera
    assert testing.makeFrame(0, None, None).image is None
    for member in ["index", "cameraPose", "image"]:
        with pytest.raises(AttributeError):
            setattr(frame, member, getattr(frame, member))
    for cls in [qn.Frame, qn.Bitmap]:
        with pytest.raises(TypeError):
            cls()
    assert qn.Frame.cameraPose.__doc__ == ":class:`.CameraPose` corresponding this camera"
    assert member_doc(qn.Bitmap.toArray) == "Returns array representation of the bitmap"
    assert member_doc(qn.Bitmap.getWidth) == "``int`` bitmap width"


def test_the_camera_pose_of_a_frame_is_a_copy_that_leaves_the_frame():
    # A kept frame keeps its image, one of the replay's image buffers.
    frame = testing.makeFrame(0, make_output().getCameraPose(0), None)
    parent = weakref.ref(frame)
    camera_pose = frame.cameraPose
    assert camera_pose is not frame.cameraPose
    camera_pose.velocity = qn.Vector3d(9.0, 0.0, 0.0)
    assert frame.cameraPose.velocity.x != 9.0
    del frame
    gc.collect()
    assert parent() is None
    assert camera_pose.getPosition().x == 1.0 and camera_pose.velocity.x == 9.0