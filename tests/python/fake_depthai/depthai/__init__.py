"""A stand-in for the package "depthai" in the plug-in's tests: the enumerations that the plug-in
looks up by name. Put on sys.path only by the tests that need it; anything it does not define
raises AttributeError, like an attribute that the installed package lacks."""

import enum

__version__ = "2.99.0.0-fake"


class CameraBoardSocket(enum.IntEnum):
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4


class MonoCameraProperties:
    class SensorResolution(enum.Enum):
        THE_400_P = "THE_400_P"
        THE_800_P = "THE_800_P"
        THE_1200_P = "THE_1200_P"


class ColorCameraProperties:
    class SensorResolution(enum.Enum):
        THE_4_K = "THE_4_K"
        THE_1080_P = "THE_1080_P"
        THE_1200_P = "THE_1200_P"
        THE_720_P = "THE_720_P"
        THE_800_P = "THE_800_P"


class UsbSpeed(enum.IntEnum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5
