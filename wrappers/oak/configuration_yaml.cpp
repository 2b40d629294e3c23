/*
 * Turns a Configuration into YAML text for the engine. Paths and internal parameters are checked
 * for control characters first; then each switch appends its lines to one string, while the names
 * of parameter sets gather in a separate list. That list is written last because several switches
 * add to it on the way. The two RAE flags travel in the same internal parameter map but steer the
 * plug-in only, so they are read here and kept out of the YAML.
 */
#include "wrappers/oak/configuration_yaml.h"

#include <cstring>
#include <string>
#include <vector>

#include "wrappers/oak/errors.h"

namespace quorlis {
namespace daiPlugin {

namespace {

const char* const kIsRaeKey = "isRae";
const char* const kUseRaeBackCamerasKey = "useRaeBackCameras";
const char* const kUseStereoPointsKey = "useStereoPoints";

// A missing key counts as false, and so does another spelling such as "TRUE" or "1".
bool isTrueText(const std::map<std::string, std::string>& parameters, const char* key) {
  const auto found = parameters.find(key);
  return found != parameters.end() && (found->second == "true" || found->second == "True");
}

bool hasControlCharacter(const std::string& text) {
  for (const char c : text) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and so below 0x20,
    // and a UTF-8 path would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A line break would end the value and start a line of its own (a key of the user's choice).
void refuseControlCharacters(const std::string& text, const char* field) {
  if (hasControlCharacter(text)) {
    throwPluginError("%s holds a line break or control character, which the VIO configuration "
                     "cannot carry",
                     field);
  }
}

// Whether the text reads back as the same string when written unquoted after "key: ".
bool isPlainScalar(const std::string& text) {
  if (text.empty()) return false;
  // These characters have a meaning of their own at the start of a YAML value. Further in, only
  // the pairs tested below matter: "/maps/a:b" stays plain, while "/maps/a: b" is quoted.
  if (std::strchr("-?:,[]{}#&*!|>'\"%@` ", text.front()) != nullptr) return false;
  if (text.back() == ' ' || text.back() == ':') return false;
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return false;
  for (const char* nullWord : {"~", "null", "Null", "NULL"}) {
    if (text == nullWord) return false;
  }
  return true;
}

// Quote and backslash are the only characters escaped, which suffices because
// buildConfigurationYaml has already refused control characters. For example, @a"b becomes
// "@a\"b".
std::string pathScalar(const std::string& path) {
  if (isPlainScalar(path)) return path;
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

bool Configuration::isRae() const { return isTrueText(internalParameters, kIsRaeKey); }

bool Configuration::useRaeBackCameras() const {
  return isTrueText(internalParameters, kUseRaeBackCamerasKey);
}

std::string buildConfigurationYaml(const Configuration& configuration) {
  refuseControlCharacters(configuration.mapSavePath, "mapSavePath");
  refuseControlCharacters(configuration.mapLoadPath, "mapLoadPath");
  refuseControlCharacters(configuration.aprilTagPath, "aprilTagPath");
  for (const auto& [key, value] : configuration.internalParameters) {
    refuseControlCharacters(key, "an internalParameters key");
    refuseControlCharacters(value, "an internalParameters value");
  }

  // A copy, so the caller's list stays as it was. Added names follow the configured ones: fastVio
  // with the default sets gives wrapper-base,oak-d,live,fast-vio.
  std::vector<std::string> sets = configuration.parameterSets;
  std::string yaml;
  const auto line = [&yaml](const std::string& text) { yaml += text + "\n"; };

  if (configuration.fastVio) sets.push_back("fast-vio");
  if (!configuration.useStereo) {
    line("useStereo: False");
    // The engine's default filter initialisation starts from stereo points and refuses a single
    // camera; an internal parameter of that name decides instead.
    if (configuration.internalParameters.count(kUseStereoPointsKey) == 0) {
      line(std::string(kUseStereoPointsKey) + ": False");
    }
  }
  if (configuration.useFeatureTracker) line("depthErrorScale: 0.1");
  if (configuration.useSlam) {
    line("useSlam: True");
    // Checked even with the feature tracker on, where the interval is written as 0 and this count
    // is not used.
    if (configuration.keyframeCandidateEveryNthFrame < 1) {
      throwPluginError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
    line("keyframeCandidateInterval: " +
         (configuration.useFeatureTracker
              ? std::string("0")
              : std::to_string(configuration.keyframeCandidateEveryNthFrame)));
    // Loading a map wins over April tags: with both paths set, the tag path is left out. Without
    // useSlam none of the map and tag paths is written.
    if (!configuration.mapLoadPath.empty()) {
      line("mapLoadPath: " + pathScalar(configuration.mapLoadPath));
      sets.push_back("relocalization");
    } else if (!configuration.aprilTagPath.empty()) {
      line("aprilTagPath: " + pathScalar(configuration.aprilTagPath));
      sets.push_back("april-tags");
    }
    if (!configuration.mapSavePath.empty()) {
      line("mapSavePath: " + pathScalar(configuration.mapSavePath));
      line("computeStereoPointCloud: True");
      line("stereoPointCloudMaxDepth: 3.0");
      if (configuration.inputResolution == "800p") line("stereoPointCloudStride: 10");
    }
  }
  if (configuration.lowLatency) sets.push_back("low-latency");
  // Written with the default settings, as useStereo is on. Either forceUnrectified or
  // useEncodedVideo is enough to leave it out.
  if ((configuration.useStereo || configuration.forceRectified) &&
      !configuration.forceUnrectified && !configuration.useEncodedVideo) {
    line("alreadyRectified: True");
  }
  if (configuration.useVioAutoExposure) line("aeEnabled: True");
  // The map is walked in key order, so equal settings give the same text whatever order the
  // parameters were added in.
  for (const auto& [key, value] : configuration.internalParameters) {
    if (key == kIsRaeKey || key == kUseRaeBackCamerasKey) continue;
    line(key + ": " + value);
  }
  std::string joined;
  for (std::size_t i = 0; i < sets.size(); ++i) joined += (i == 0 ? "" : ",") + sets[i];
  line("parameterSets: [" + joined + "]");
  return yaml;
}

}  // namespace daiPlugin
}  // namespace quorlis
