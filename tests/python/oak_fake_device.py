"""A fake OAK device for the DepthAI plug-in's session tests: the hand-set calibration of
oak_calibration_devices, scripted output queues and messages built from plain values."""

import datetime
import threading

import numpy

from oak_calibration_devices import Device as CalibratedDevice, Handler


class Duration(datetime.timedelta):
    pass


def seconds(value):
    return datetime.timedelta(seconds=value)


class Report:
    def __init__(self, time, x, y, z):
        self.time, self.x, self.y, self.z = time, x, y, z

    def getTimestampDevice(self):
        return seconds(self.time)


class Packet:
    def __init__(self, time, acc, gyro):
        self.acceleroMeter = Report(time, *acc)
        self.gyroscope = Report(time + 0.0005, *gyro)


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

    def getTimestampDevice(self):
        return seconds(self.time)

    def getExposureTime(self):
        return seconds(self.exposure)

    def getSequenceNum(self):
        return self.sequence

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getData(self):
        return self.pixels

    def getType(self):
        return ImageType(self.type_name)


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

    def getTimestampDevice(self):
        return seconds(self.time)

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
