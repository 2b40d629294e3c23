"""The DepthAI plug-in's configuration record as Python sees it: defaults, conversions, keyword
construction, update, asDict and the two container classes."""

import numpy
import pytest

import quorlis_native as qn

Configuration = qn.depthai.Configuration

DICT_FIELDS = [
    "useStereo", "useSlam", "lowLatency", "useGrayDepth", "mapSavePath", "mapLoadPath",
    "useVioAutoExposure", "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified",
    "forceUnrectified", "useColor", "useColorStereoCameras", "useEncodedVideo",
    "meshRectification", "depthScaleCorrection", "extendedDisparity", "fastImu",
    "useReaderThread", "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
    "keyframeCandidateEveryNthFrame", "ensureSufficientUsbSpeed", "silenceUsbWarnings",
    "monoQueueSize", "depthQueueSize", "imuQueueSize", "inputResolution", "recordingFolder",
    "recordingOnly", "disableCameras",
]
TRUE_BY_DEFAULT = {"useStereo", "useSlam", "useFeatureTracker", "useReaderThread",
                   "ensureSufficientUsbSpeed"}
NUMBERS = {"imuFrequencyHz": 0, "accFrequencyHz": 500, "gyroFrequencyHz": 400,
           "keyframeCandidateEveryNthFrame": 6, "monoQueueSize": 8, "depthQueueSize": 20,
           "imuQueueSize": 50}
TEXTS = {"mapSavePath": "", "mapLoadPath": "", "aprilTagPath": "", "inputResolution": "400p",
         "recordingFolder": ""}


def expected_defaults():
    values = {}
    for name in DICT_FIELDS:
        if name in NUMBERS:
            values[name] = NUMBERS[name]
        elif name in TEXTS:
            values[name] = TEXTS[name]
        else:
            values[name] = name in TRUE_BY_DEFAULT
    return values


def test_defaults_and_as_dict_in_registration_order():
    c = Configuration()
    d = c.asDict()
    assert list(d) == DICT_FIELDS
    assert d == expected_defaults()
    for name, value in d.items():
        assert type(value) is type(expected_defaults()[name]), name
    assert c.imuToGnss is None
    assert list(c.parameterSets) == ["wrapper-base", "oak-d", "live"]
    assert len(c.internalParameters) == 0
    # A new dict each time, detached from the record.
    d["useSlam"] = False
    assert c.useSlam is True
    assert c.asDict() is not c.asDict()


def test_docstrings():
    assert Configuration.__doc__ == "Plugin and Quorlis VIO SDK configuration variables."
    assert Configuration.useSlam.__doc__ == "Enable the SLAM module"
    assert Configuration.useReaderThread.__doc__ == "DEPRECATED"
    assert Configuration.aprilTagPath.__doc__.startswith(
        "Path to .json file with AprilTag information. AprilTag detection is enabled when not "
        "empty. For the file format see: ")
    assert Configuration.aprilTagPath.__doc__.endswith(". Note: sets useSlam=true")
    assert Configuration.parameterSets.__doc__ == (
        "Parameter sets used, use append unless you really know what you are doing")
    assert Configuration.asDict.__doc__.strip().endswith(
        "Dictionary representation of this configuration.")


def test_keyword_construction_and_update():
    c = Configuration(useSlam=False, fastVio=True)
    expected = expected_defaults()
    expected.update(useSlam=False, fastVio=True)
    assert c.asDict() == expected

    with pytest.raises(AttributeError):
        Configuration(useSlam=False, noSuchField=1)
    with pytest.raises(TypeError):
        Configuration(True)

    c = Configuration()
    with pytest.raises(AttributeError):
        c.update(useSlam=False, noSuchField=1)
    assert c.useSlam is False
    c = Configuration()
    with pytest.raises(AttributeError):
        c.update(noSuchField=1, useSlam=False)
    assert c.useSlam is True
    assert c.update() is None


@pytest.mark.parametrize("name,value,stored", [
    ("useSlam", 1, True), ("useSlam", None, False), ("useSlam", 2.5, True),
    ("monoQueueSize", True, 1), ("keyframeCandidateEveryNthFrame", -1, -1),
    ("accFrequencyHz", numpy.int64(250), 250),
    ("inputResolution", "800p", "800p"), ("mapSavePath", b"/raw", "/raw"),
])
def test_accepted_values(name, value, stored):
    c = Configuration()
    setattr(c, name, value)
    assert getattr(c, name) == stored
    assert type(getattr(c, name)) is type(stored)


@pytest.mark.parametrize("name,value", [
    ("useSlam", "yes"), ("useSlam", [1]),
    ("monoQueueSize", 2.0), ("accFrequencyHz", "500"), ("accFrequencyHz", None),
    ("inputResolution", 400),
])
def test_refused_values_leave_the_field(name, value):
    c = Configuration()
    before = getattr(c, name)
    with pytest.raises(TypeError):
        setattr(c, name, value)
    assert getattr(c, name) == before
    with pytest.raises(TypeError):
        Configuration(**{name: value})


# Signed 32-bit integers: a field takes what its type holds, and refuses anything else naming
# itself and the range.
INT_FIELDS = ["imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
              "keyframeCandidateEveryNthFrame", "monoQueueSize", "depthQueueSize", "imuQueueSize"]


@pytest.mark.parametrize("name", INT_FIELDS)
def test_integer_fields_hold_signed_32_bit_values(name):
    c = Configuration()
    for value in [-2 ** 31, -1, 0, 2 ** 31 - 1]:
        setattr(c, name, value)
        assert getattr(c, name) == value and type(getattr(c, name)) is int
        assert getattr(Configuration(**{name: value}), name) == value
    c = Configuration()
    before = getattr(c, name)
    for value in [2 ** 31, -2 ** 31 - 1, 2 ** 32 - 1, 2 ** 64]:
        with pytest.raises(TypeError, match=r"^Configuration\.%s takes an int from -2147483648 "
                                            r"to 2147483647, not %d$" % (name, value)):
            setattr(c, name, value)
        assert getattr(c, name) == before
        with pytest.raises(TypeError, match=name):
            Configuration(**{name: value})


def test_imu_to_gnss_is_a_copy_both_ways():
    c = Configuration()
    v = qn.Vector3d(0.1, 0.0, -0.05)
    c.imuToGnss = v
    v.x = 9.0
    read = c.imuToGnss
    assert (read.x, read.y, read.z) == (0.1, 0.0, -0.05)
    read.y = 7.0
    assert c.imuToGnss.y == 0.0
    assert c.imuToGnss is not c.imuToGnss
    with pytest.raises(TypeError):
        c.imuToGnss = None
    assert c.imuToGnss.x == 0.1


def test_parameter_sets_view_and_conversions():
    c = Configuration()
    assert repr(c.parameterSets) == "StringVector[wrapper-base, oak-d, live]"
    c.parameterSets.append("fast-vio")
    assert len(c.parameterSets) == 4
    view = c.parameterSets
    del c
    assert list(view) == ["wrapper-base", "oak-d", "live", "fast-vio"]  # the view keeps it alive

    c = Configuration()
    c.parameterSets = ["only"]
    assert list(c.parameterSets) == ["only"]
    c.parameterSets = "ab"
    assert list(c.parameterSets) == ["a", "b"]
    c.parameterSets = ("x", "y")
    assert list(c.parameterSets) == ["x", "y"]
    with pytest.raises(TypeError):
        c.parameterSets = [1, 2]
    assert list(c.parameterSets) == ["x", "y"]


def test_internal_parameters_view_and_conversions():
    c = Configuration()
    c.internalParameters = {"b": 1, "a": True}
    assert dict(c.internalParameters.items()) == {"a": "True", "b": "1"}
    assert list(c.internalParameters) == ["a", "b"]
    c.internalParameters["c"] = "x"
    assert c.internalParameters["c"] == "x"
    assert 5 not in c.internalParameters
    with pytest.raises(TypeError):
        c.internalParameters["d"] = 1
    with pytest.raises(TypeError):
        c.internalParameters = {1: "x"}
    assert len(c.internalParameters) == 3
    with pytest.raises(RuntimeError):
        qn.StringStringMap({1: "x"})
    with pytest.raises(TypeError):
        qn.StringStringMap(qn.StringStringMap())
    assert repr(qn.StringStringMap({"k": "v", "a": "b"})) == "StringStringMap{a: b, k: v}"


def test_update_works_on_any_object():
    class Plain:
        pass

    target = Plain()
    Configuration.update(target, useSlam=False)
    assert target.useSlam is False
    target.useStereo = 3
    assert Configuration.asDict(type("Named", (), {n: 0 for n in DICT_FIELDS})())["useStereo"] == 0


def test_hooks_cannot_be_constructed():
    with pytest.raises(TypeError, match="No constructor defined"):
        qn.depthai.Hooks()
    assert qn.depthai.Hooks.__doc__ == "DepthAI data hooks"
    assert qn.depthai.Hooks.imu.__doc__ == "DepthAI IMU data"
