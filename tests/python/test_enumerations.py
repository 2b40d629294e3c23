"""The three enumerations: members, comparisons, text forms, conversions and pickling."""

import pickle

import pytest

import quorlis
import quorlis_native as qn

MEMBERS = {
    qn.TrackingStatus: {"INIT": 0, "TRACKING": 1, "LOST_TRACKING": 2},
    qn.GnssVioOutputStatus: {"VIO": 0, "GNSS": 1, "VPS": 2},
    qn.ColorFormat: {"NONE": 0, "GRAY": 1, "RGB": 2, "RGBA": 3, "GRAY16": 7},
}


@pytest.mark.parametrize("enumeration", list(MEMBERS), ids=lambda e: e.__name__)
def test_members_in_order_with_their_values_and_text_forms(enumeration):
    members = MEMBERS[enumeration]
    assert list(enumeration.__members__) == list(members)
    assert enumeration.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name in members)
    for name, value in members.items():
        member = getattr(enumeration, name)
        assert member is enumeration.__members__[name]
        assert (member.name, member.value, int(member), hash(member)) == (name, value, value, value)
        assert str(member) == f"{enumeration.__name__}.{name}"
        assert repr(member) == f"<{enumeration.__name__}.{name}: {value}>"
        assert enumeration(value) == member
        assert enumeration(value).name == name


def test_comparisons_are_strict():
    assert qn.TrackingStatus.TRACKING == qn.TrackingStatus(1)
    assert qn.TrackingStatus.TRACKING != 1
    assert not qn.TrackingStatus.TRACKING == 1
    assert qn.TrackingStatus.INIT != qn.GnssVioOutputStatus.VIO
    assert [0, 1, 2][qn.TrackingStatus.LOST_TRACKING] == 2
    with pytest.raises(TypeError):
        qn.TrackingStatus.INIT < qn.TrackingStatus.TRACKING


def test_values_without_a_member_convert_with_an_unknown_name():
    unnamed = qn.ColorFormat(4)
    assert (unnamed.name, unnamed.value) == ("???", 4)
    assert repr(unnamed) == "<ColorFormat.???: 4>"
    assert str(unnamed) == "ColorFormat.???"


@pytest.mark.parametrize("argument", [1.0, "1", None, 2**31, -2**31 - 1])
def test_only_32_bit_integers_make_members(argument):
    with pytest.raises(TypeError):
        qn.TrackingStatus(argument)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_members_pickle_through_the_quorlis_package(protocol):
    for enumeration, members in MEMBERS.items():
        for name in members:
            member = getattr(enumeration, name)
            restored = pickle.loads(pickle.dumps(member, protocol))
            assert type(restored) is enumeration
            assert restored == member and restored.name == name
    assert quorlis.TrackingStatus is qn.TrackingStatus
