"""A fake OAK device for the DepthAI plug-in's session tests: the hand-set calibration of
oak_calibration_devices, output queues fed by the test, by a script in one time order over all
streams, or filled in advance, and messages built from plain values. Device times are
datetime.timedelta values, as the package gives them (whole microseconds)."""

import collections
import datetime
import threading
import time

import numpy

from oak_calibration_devices import Device as CalibratedDevice, Handler


def seconds(value):
    return datetime.timedelta(seconds=value)


def device_seconds(value):
    """What the plug-in reads back as the device time of `value` seconds."""
    return seconds(value).total_seconds()


class Report:
    def __init__(self, time, x, y, z):
        self.time, self.x, self.y, self.z = time, x, y, z
        self.timestamp = seconds(time)

    def getTimestampDevice(self):
        return self.timestamp


class Packet:
    def __init__(self, time, acc, gyro, gyro_time=None):
        self.acceleroMeter = Report(time, *acc)
        self.gyroscope = Report(time + 0.0005 if gyro_time is None else gyro_time, *gyro)


class ImuMessage:
    def __init__(self, packets):
        self.packets = packets


class ImageType:
    def __init__(self, name):
        self.name = name


class Frame:
    """An image message: device time and exposure in seconds, pixels as a numpy array."""

    def __init__(self, time, width=640, height=400, type_name="RAW8", exposure=0.01,
                 sequence=0, pixels=None):
        self.time, self.width, self.height = time, width, height
        self.type_name, self.exposure, self.sequence = type_name, exposure, sequence
        self.pixels = pixels if pixels is not None else numpy.zeros(width * height, numpy.uint8)
        self.timestamp, self.exposure_time = seconds(time), seconds(exposure)
        self.type = ImageType(type_name)

    def getTimestampDevice(self):
        return self.timestamp

    def getExposureTime(self):
        return self.exposure_time

    def getSequenceNum(self):
        return self.sequence

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getData(self):
        return self.pixels

    def getType(self):
        return self.type


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point(x, y)


class FeaturesMessage:
    def __init__(self, time, features, sequence=0):
        self.time, self.sequence = time, sequence
        self.trackedFeatures = [TrackedFeature(*feature) for feature in features]
        self.timestamp = seconds(time)

    def getTimestampDevice(self):
        return self.timestamp

    def getSequenceNum(self):
        return self.sequence


class Queue:
    """A device output queue fed by the test; thread-safe, since the reader polls it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []
        self.taken = 0

    def push(self, *messages):
        with self.lock:
            self.messages.extend(messages)

    def has(self):
        with self.lock:
            return bool(self.messages)

    def get(self):
        with self.lock:
            self.taken += 1
            return self.messages.pop(0)

    def drained(self):
        with self.lock:
            return not self.messages


class InputQueue:
    def __init__(self):
        self.sent = []

    def send(self, control):
        self.sent.append(control.exposure)


class Device(CalibratedDevice):
    def __init__(self, usb_speed, handler=None, connected=(0, 1, 2)):
        super().__init__(handler or Handler(), connected)
        self.usb_speed = usb_speed
        self.queues = {}
        self.input_queues = {}

    def getUsbSpeed(self):
        return self.usb_speed

    def getOutputQueue(self, name, maxSize, blocking):
        assert name.startswith("quorlis_") and blocking is False
        return self.queues.setdefault(name[len("quorlis_"):], Queue())

    def getInputQueue(self, name):
        return self.input_queues.setdefault(name[len("quorlis_"):], InputQueue())


class ScriptedQueue:
    """Offers the next message of its stream only when it is the next one of the device's script."""

    def __init__(self, device, stream):
        self.device, self.stream = device, stream

    def has(self):
        device = self.device
        if device.next == len(device.script):
            # Every turn of the reader asks again: the one that took the last message is over.
            device.finished.set()
            return False
        return device.script[device.next][0] == self.stream

    def get(self):
        device = self.device
        stream, message = device.script[device.next]
        assert stream == self.stream
        device.next += 1
        return message


class ScriptedDevice(Device):
    """Delivers (stream, message) pairs in the order of the script, one at a time, as a device
    does; `finished` is set once the reader has taken them all and finished its last turn. The
    queues are only read by the reader, under the interpreter lock."""

    def __init__(self, usb_speed, script, handler=None, connected=(0, 1, 2)):
        super().__init__(usb_speed, handler, connected)
        self.script = script
        self.next = 0
        self.finished = threading.Event()

    def getOutputQueue(self, name, maxSize, blocking):
        assert name.startswith("quorlis_") and blocking is False
        return self.queues.setdefault(name[len("quorlis_"):],
                                      ScriptedQueue(self, name[len("quorlis_"):]))


class PreloadedQueue:
    """All messages of a stream queued before the session starts; `has` and `get` are the
    deque's own methods, so that the fake adds next to nothing to what the reader costs."""

    def __init__(self, messages):
        self.messages = collections.deque(messages)
        self.has = self.messages.__len__
        self.get = self.messages.popleft


class MarkingQueue:
    """A preloaded IMU queue, whose `has` opens every turn of the reader: records the monotonic
    clock of each call in nanoseconds (the clock of std::chrono::steady_clock), and whether the
    device was empty then."""

    def __init__(self, messages, device):
        self.messages = collections.deque(messages)
        self.get = self.messages.popleft
        self.device = device
        self.marks = []

    def has(self):
        self.marks.append((time.perf_counter_ns(), self.device.empty()))
        return bool(self.messages)


class PreloadedDevice(Device):
    def __init__(self, usb_speed, streams, handler=None, connected=(0, 1, 2)):
        """streams: {stream: [messages]}; the others are empty."""
        super().__init__(usb_speed, handler, connected)
        self.imu = MarkingQueue(streams.get("imu", []), self)
        self.queues = {stream: PreloadedQueue(messages) for stream, messages in streams.items()
                       if stream != "imu"}
        self.queues["imu"] = self.imu

    def empty(self):
        return not any(queue.messages for queue in self.queues.values())

    def finished(self):
        """The reader has begun a turn with nothing left to take."""
        return bool(self.imu.marks) and self.imu.marks[-1][1]

    def getOutputQueue(self, name, maxSize, blocking):
        assert name.startswith("quorlis_") and blocking is False
        return self.queues.setdefault(name[len("quorlis_"):], PreloadedQueue([]))

