"""A stand-in for the package "depthai" in the plug-in's tests: the enumerations that the plug-in
looks up by name, and a Pipeline whose node factories record every node, setter call and link.
Put on sys.path only by the tests that need it; anything it does not define raises
AttributeError, like an attribute that the installed package lacks."""

import enum
import types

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


class IMUSensor(enum.Enum):
    ACCELEROMETER_RAW = "ACCELEROMETER_RAW"
    GYROSCOPE_RAW = "GYROSCOPE_RAW"


ColorCameraProperties.ColorOrder = enum.Enum("ColorOrder", ["RGB", "BGR"])


class StereoDepthProperties:
    MedianFilter = enum.Enum("MedianFilter", ["MEDIAN_OFF", "KERNEL_3x3"])


class RawStereoDepthConfig:
    class AlgorithmControl:
        DepthAlign = enum.Enum("DepthAlign", ["RECTIFIED_LEFT", "RECTIFIED_RIGHT"])


class VideoEncoderProperties:
    Profile = enum.Enum("Profile", ["H264_MAIN", "MJPEG"])


class ImgFrame:
    Type = enum.Enum("Type", ["GRAY8", "NV12", "RAW8"])


class _Port:
    """An input or output of a node; link() records (this port, the target port)."""

    def __init__(self, node, name):
        self.node = node
        self.name = name

    def link(self, target):
        self.node.pipeline.links.append((self, target))

    def __repr__(self):
        return f"{self.node.kind}#{self.node.index}.{self.name}"


class _Recorder:
    """Records calls of the setters it allows, in order, as (name, *arguments)."""

    SETTERS = ()

    def __getattr__(self, name):
        if name not in type(self).SETTERS:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        return lambda *arguments: self.calls.append((name, *arguments))


class _Config(_Recorder):
    def __init__(self, setters):
        self.calls = []
        self._setters = setters

    def __getattr__(self, name):
        if name not in self._setters:
            raise AttributeError(name)
        return lambda *arguments: self.calls.append((name, *arguments))


class _Ports(dict):
    """A Script node's inputs or outputs: a port made on first use of a name."""

    def __init__(self, node, prefix):
        super().__init__()
        self._node = node
        self._prefix = prefix

    def __getitem__(self, name):
        if name not in self:
            self[name] = _Port(self._node, f"{self._prefix}[{name}]")
        return dict.__getitem__(self, name)


class _Node(_Recorder):
    PORTS = ()
    CONFIG = None

    def __init__(self, pipeline):
        self.pipeline = pipeline
        self.index = len(pipeline.nodes)
        self.calls = []
        pipeline.nodes.append(self)
        for port in self.PORTS:
            setattr(self, port, _Port(self, port))
        if self.CONFIG is not None:
            self.initialConfig = _Config(self.CONFIG)

    @property
    def kind(self):
        return type(self).__name__

    def __repr__(self):
        return f"{self.kind}#{self.index}"


class IMU(_Node):
    PORTS = ("out",)
    SETTERS = ("enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports")


class MonoCamera(_Node):
    PORTS = ("out", "inputControl")
    SETTERS = ("setBoardSocket", "setResolution")


class ColorCamera(_Node):
    PORTS = ("initialControl", "isp", "video", "preview", "inputControl")
    SETTERS = ("setBoardSocket", "setResolution", "setColorOrder", "setPreviewSize",
               "setVideoSize")


class StereoDepth(_Node):
    PORTS = ("left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft",
             "rectifiedRight")
    CONFIG = ("setConfidenceThreshold", "setMedianFilter")
    SETTERS = ("setRectifyEdgeFillColor", "setLeftRightCheck", "setSubpixel", "setDepthAlign",
               "setExtendedDisparity", "setRectification")


class FeatureTracker(_Node):
    PORTS = ("inputImage", "passthroughInputImage", "outputFeatures")
    SETTERS = ("setHardwareResources",)


class ImageManip(_Node):
    PORTS = ("inputImage", "out")
    CONFIG = ("setFrameType",)


class Script(_Node):
    SETTERS = ("setScript",)

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.inputs = _Ports(self, "inputs")
        self.outputs = _Ports(self, "outputs")


class VideoEncoder(_Node):
    PORTS = ("input", "bitstream")
    SETTERS = ("setDefaultProfilePreset",)


class XLinkOut(_Node):
    PORTS = ("input",)
    SETTERS = ("setStreamName", "setMetadataOnly")


class XLinkIn(_Node):
    PORTS = ("out",)
    SETTERS = ("setStreamName",)


node = types.SimpleNamespace(Script=Script, VideoEncoder=VideoEncoder)


class Pipeline:
    """Records the nodes it makes and the links between their ports."""

    def __init__(self):
        self.nodes = []
        self.links = []

    def createIMU(self):
        return IMU(self)

    def createMonoCamera(self):
        return MonoCamera(self)

    def createColorCamera(self):
        return ColorCamera(self)

    def createStereoDepth(self):
        return StereoDepth(self)

    def createFeatureTracker(self):
        return FeatureTracker(self)

    def createImageManip(self):
        return ImageManip(self)

    def createXLinkOut(self):
        return XLinkOut(self)

    def createXLinkIn(self):
        return XLinkIn(self)

    def create(self, node_class):
        return node_class(self)


class CameraControl:
    """Keeps the last manual exposure set on it."""

    def __init__(self):
        self.exposure = None

    def setManualExposure(self, exposureTime, sensitivity):
        self.exposure = (exposureTime, sensitivity)
