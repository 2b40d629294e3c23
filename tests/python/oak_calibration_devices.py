"""Devices with a hand-set calibration for the DepthAI plug-in's calibration tests: the same
values served by a plain Python handler and, where the package is installed, by a real
depthai.CalibrationHandler filled through its setters."""

# The unset IMU-to-left-camera matrix, and the texts that the values further down give.
UNSET = [[0.0] * 4 for _ in range(4)]
BOARD_IMU_TO_LEFT = "[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]"
BOARD_IMU_TO_RIGHT = "[[0,-1,0,-0.023],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]"
RECTIFIED_IMU_TO_LEFT = "[[-1,0,0,-0.013662],[0,-1,0,0.052],[0,0,1,0.0025],[0,0,0,1]]"
RIGHT_INTRINSICS = ('"focalLengthX":451,"focalLengthY":451.5,"principalPointX":319,'
                    '"principalPointY":199')
LEFT_INTRINSICS = ('"focalLengthX":452.845,"focalLengthY":452.845,"principalPointX":320.5,'
                   '"principalPointY":200.25')
COLOR_INTRINSICS = ('"focalLengthX":1000,"focalLengthY":1000,"principalPointX":960,'
                    '"principalPointY":540')
ZEROS = ",".join(["0"] * 14)
LEFT_DISTORTION = "-0.5,0.25," + ",".join(["0"] * 12)
RIGHT_DISTORTION = "0.125,0.25,0.375,0.5,0.625,0.75,0.875,1,1.125,1.25,1.375,1.5,0,0"
COUNT_WARNING = "Quorlis WARN: Expected 14 distortion coefficients, but got {}. Appending 0s...\n"
IDENTITY_WARNING = "Quorlis WARN: Setting color->primary calibration to identity matrix!\n"


def camera(intrinsics, size, transform, distortion=None):
    text = '{%s,"imageWidth":%d,"imageHeight":%d,"imuToCamera":%s,' % (intrinsics, *size,
                                                                          transform)
    if distortion is None:
        return text + '"model":"pinhole"}'
    return text + '"model":"brown-conrady","distortionCoefficients":[%s]}' % distortion


def auxiliary(intrinsics, size, rgb_to_primary, distortion=ZEROS):
    return (',"auxiliary":[{%s,"imageWidth":%d,"imageHeight":%d,"rgbToPrimary":%s,'
            '"model":"brown-conrady","distortionCoefficients":[%s]}]' % (
                intrinsics, *size, rgb_to_primary, distortion))


# Left (CAM_B) to right (CAM_C): 7.5 cm to the left; colour (CAM_A) 3.75 cm from the left camera,
# -3.75 cm from the right one. Translations are in centimetres, as the device gives them.
EXTRINSIC_TRANSLATIONS_CM = {(1, 2): -7.5, (0, 1): 3.75, (0, 2): -3.75}
INTRINSICS = {  # socket: fx, fy, cx, cy
    0: (1000.0, 1000.0, 960.0, 540.0),
    1: (452.8453, 452.8453, 320.5, 200.25),
    2: (451.0, 451.5, 319.0, 199.0),
}
DISTORTION = {
    0: [0.0] * 14,
    1: [-0.5, 0.25] + [0.0] * 12,
    2: [0.125 * (i + 1) for i in range(12)],
}
# Rectification turns the left camera a quarter turn about its optical axis.
RECTIFY_LEFT = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
RECTIFY_RIGHT = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


def translation(cm):
    return [[1.0, 0.0, 0.0, cm], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0],
            [0.0, 0.0, 0.0, 1.0]]


def intrinsic_matrix(socket):
    fx, fy, cx, cy = INTRINSICS[socket]
    return [[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]]


class Handler:
    """Serves the values above; records the intrinsics requests (socket, width, height)."""

    def __init__(self, board="BW1098OBC", distortion=None):
        self.board = board
        self.distortion = dict(DISTORTION, **(distortion or {}))
        self.intrinsics_requests = []

    def getCameraExtrinsics(self, source, destination):
        return translation(EXTRINSIC_TRANSLATIONS_CM[(int(source), int(destination))])

    def getCameraIntrinsics(self, socket, width, height):
        self.intrinsics_requests.append((int(socket), width, height))
        return intrinsic_matrix(int(socket))

    def getDistortionCoefficients(self, socket):
        return list(self.distortion[int(socket)])

    def getStereoLeftRectificationRotation(self):
        return RECTIFY_LEFT

    def getStereoRightRectificationRotation(self):
        return RECTIFY_RIGHT

    def eepromToJson(self):
        return {"boardName": self.board}


class Device:
    def __init__(self, handler, connected=(0, 1, 2)):
        self.handler = handler
        self.connected = list(connected)

    def readCalibration(self):
        return self.handler

    def getConnectedCameras(self):
        return self.connected


def real_handler(dai, board="BW1098OBC"):
    """A depthai.CalibrationHandler holding the same calibration."""
    handler = dai.CalibrationHandler()
    handler.setBoardInfo(board, "R0M0E0")
    sockets = [dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_B,
               dai.CameraBoardSocket.CAM_C]
    for index, socket in enumerate(sockets):
        handler.setCameraIntrinsics(socket, intrinsic_matrix(index), 1920 if index == 0 else 640,
                                    1080 if index == 0 else 400)
        handler.setDistortionCoefficients(socket, DISTORTION[index])
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    handler.setCameraExtrinsics(sockets[1], sockets[2], identity, [-7.5, 0.0, 0.0])
    handler.setCameraExtrinsics(sockets[0], sockets[1], identity, [3.75, 0.0, 0.0])
    handler.setStereoLeft(sockets[1], RECTIFY_LEFT)
    handler.setStereoRight(sockets[2], RECTIFY_RIGHT)
    return handler
