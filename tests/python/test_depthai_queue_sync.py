"""The DepthAI plug-in's queue synchroniser on scripted queues: grouping by device time within the
tolerance, by sequence number with a negative tolerance, and what it does with late, early and
free-running messages. The tests that take a `message` maker run on real depthai frames too, in
test_depthai_real_package.py."""

import pytest

import quorlis_native_testing as testing


class Duration:
    def __init__(self, seconds):
        self.seconds = seconds

    def total_seconds(self):
        return self.seconds


class Message:
    def __init__(self, time, sequence=0, features=None):
        self.time = time
        self.sequence = sequence
        if features is not None:
            self.trackedFeatures = features

    def getTimestampDevice(self):
        return Duration(self.time)

    def getSequenceNum(self):
        return self.sequence

    def setSequenceNum(self, sequence):
        self.sequence = sequence


class Queue:
    def __init__(self):
        self.messages = []
        self.gets = 0

    def has(self):
        return bool(self.messages)

    def get(self):
        self.gets += 1
        return self.messages.pop(0)


class Device:
    def __init__(self):
        self.queues = {}
        self.opened = []

    def getOutputQueue(self, name, maxSize, blocking):
        self.opened.append((name, maxSize, blocking))
        return self.queues.setdefault(name, Queue())

    def push(self, stream, *messages):
        self.queues["quorlis_" + stream].messages.extend(messages)


@pytest.fixture
def message():
    """Makes a message from its device time in seconds and its sequence number."""
    return Message


def make_sync(tolerance=0.01, required=("primary", "secondary", "depth"), optional=(),
              features=()):
    device = Device()
    sync = testing.QueueSync(device, tolerance)
    for name in required:
        sync.addQueue(name, 8, False)
    for name in optional:
        sync.addQueue(name, 8, True)
    for name in features:
        sync.addFeatureQueue(name, 20)
    return device, sync


def test_queues_are_opened_non_blocking_under_the_prefix_and_kept_once(message):
    device, sync = make_sync(required=("primary",), optional=("primaryScript",),
                             features=("trackedFeatures",))
    first = device.queues["quorlis_primary"]
    sync.addQueue("primary", 3, True)
    assert device.opened == [("quorlis_primary", 8, False), ("quorlis_primaryScript", 8, False),
                             ("quorlis_trackedFeatures", 20, False), ("quorlis_primary", 3, False)]
    device.push("primary", message(1.0))
    sync.poll()
    assert not sync.isReady()  # still required: the first registration stays
    assert first.gets == 1


def test_messages_within_the_tolerance_form_one_set(message):
    device, sync = make_sync()
    primary, secondary, depth = message(10.0), message(10.004), message(10.009)
    for stream, sent in [("primary", primary), ("secondary", secondary), ("depth", depth)]:
        device.push(stream, sent)
        assert sync.poll()
    assert sync.isReady()
    frame_set = sync.takeFrameSet()
    assert frame_set["time"] == 10.0 and frame_set["hasTime"]
    assert frame_set["frames"] == {"primary": primary, "secondary": secondary, "depth": depth}
    assert all(frame_set["frames"][k] is m for k, m in
               [("primary", primary), ("secondary", secondary), ("depth", depth)])


def test_a_message_beyond_the_tolerance_starts_a_new_set(message):
    device, sync = make_sync()
    device.push("primary", message(10.0, 3))
    sync.poll()
    device.push("secondary", message(10.004, 3))
    sync.poll()
    late_depth = message(10.0101, 4)
    device.push("depth", late_depth)
    assert sync.poll()
    assert not sync.isReady()
    frame_set = sync.takeFrameSet()
    assert frame_set["frames"] == {"depth": late_depth}
    assert frame_set["time"] == 10.0101 and frame_set["number"] == 4


def test_equal_to_the_tolerance_joins_and_an_older_message_is_dropped(message):
    device, sync = make_sync(tolerance=0.25)
    device.push("primary", message(10.0))
    sync.poll()
    device.push("secondary", message(10.25))  # exactly on the edge: joins
    device.push("depth", message(9.7))  # too old: dropped
    assert sync.poll()
    assert set(sync.takeFrameSet()["frames"]) == {"primary", "secondary"}

    device, sync = make_sync()
    device.push("primary", message(10.0))
    sync.poll()
    device.push("secondary", message(9.98))
    assert not sync.poll()
    assert device.queues["quorlis_secondary"].messages == []


def test_waiting_messages_are_read_in_name_order(message):
    device, sync = make_sync()
    device.push("primary", message(10.005))
    device.push("secondary", message(10.008))
    device.push("depth", message(10.0))
    assert sync.poll()
    frame_set = sync.takeFrameSet()
    assert frame_set["time"] == 10.0  # depth came first
    assert set(frame_set["frames"]) == {"depth", "primary", "secondary"}


def test_a_pending_stream_is_not_read_again(message):
    device, sync = make_sync()
    device.push("primary", message(1.0), message(1.001), message(1.002))
    sync.poll()
    sync.poll()
    assert device.queues["quorlis_primary"].gets == 1
    sync.takeFrameSet()
    sync.poll()
    assert device.queues["quorlis_primary"].gets == 2


def test_free_running_streams_are_taken_along_but_never_waited_for(message):
    device, sync = make_sync(required=("primary",), optional=("primaryScript",))
    device.push("primaryScript", message(5.0))
    assert not sync.poll()
    assert not sync.isReady()
    device.push("primary", message(5.002))
    assert sync.poll()
    assert sync.isReady()
    assert set(sync.takeFrameSet()["frames"]) == {"primary", "primaryScript"}

    # An optional message far ahead discards the pending required one.
    device.push("primary", message(6.0))
    sync.poll()
    device.push("primaryScript", message(7.0))
    sync.poll()
    assert not sync.isReady()


def test_feature_streams_are_required_and_carry_their_feature_list():
    assert make_sync(required=())[1].isReady()  # nothing to wait for
    device, sync = make_sync(required=(), features=("trackedFeatures",))
    assert not sync.isReady()
    features = ["f1", "f2"]
    message = Message(2.0, 11, features)
    device.push("trackedFeatures", message)
    assert sync.poll() and sync.isReady()
    frame_set = sync.takeFrameSet()
    taken_message, taken_features = frame_set["features"]["trackedFeatures"]
    assert taken_message is message and taken_features is features


def test_sequence_mode_groups_by_number(message):
    device, sync = make_sync(tolerance=-1.0)
    device.push("primary", message(1.0, 7))
    device.push("secondary", message(1.0, 7))
    sync.poll()
    # Set 7 started by a reset from 0, so it has a time.
    device.push("depth", message(1.1, 8))
    sync.poll()
    frame_set = sync.takeFrameSet()
    assert frame_set["number"] == 8 and set(frame_set["frames"]) == {"depth"}
    assert frame_set["time"] == 1.1 and frame_set["hasTime"]
    device.push("primary", message(1.0, 7))
    assert not sync.poll()  # 7 is behind set 9


def test_sequence_mode_warns_once_when_numbers_disagree(capfd, message):
    device, sync = make_sync(tolerance=-1.0, required=("primary", "secondary"))
    device.push("primary", message(1.0, 0))
    device.push("secondary", message(1.0, 0))
    sync.poll()
    frame_set = sync.takeFrameSet()
    assert frame_set["number"] == 0 and not frame_set["hasTime"] and frame_set["time"] == -1.0
    assert capfd.readouterr().err == ""

    # Numbers that change after the messages joined set 1: one warning for the set.
    primary, secondary = message(2.0, 1), message(2.0, 1)
    device.push("primary", primary)
    device.push("secondary", secondary)
    sync.poll()
    primary.setSequenceNum(2)
    secondary.setSequenceNum(3)
    frame_set = sync.takeFrameSet()
    assert frame_set["number"] == 1
    assert frame_set["frames"] == {"primary": primary, "secondary": secondary}
    assert capfd.readouterr().err == "Quorlis WARN: Frames are not synchronized!\n"


def test_taking_twice_gives_an_empty_set_numbered_one_higher(message):
    device, sync = make_sync()
    device.push("primary", message(3.0, 5))
    sync.poll()
    first = sync.takeFrameSet()
    second = sync.takeFrameSet()
    assert second == {"number": first["number"] + 1, "time": -1.0, "hasTime": False,
                      "frames": {}, "features": {}}


def test_python_errors_propagate_and_leave_the_state(message):
    device, sync = make_sync(required=("primary", "secondary"))
    device.push("primary", message(4.0))
    sync.poll()

    class Broken(Message):
        def getSequenceNum(self):
            raise ValueError("no sequence")

    device.push("secondary", Broken(4.001))
    with pytest.raises(ValueError, match="no sequence"):
        sync.poll()
    assert not sync.isReady()
    device.push("secondary", message(4.001))
    assert sync.poll() and sync.isReady()

    device.queues["quorlis_primary"].has = lambda: "yes"
    sync.takeFrameSet()
    with pytest.raises(RuntimeError):
        sync.poll()
