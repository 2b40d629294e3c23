// Runs the calibration tool from the command line:
//   calibration_run DATASET [--option value | --flag ...] [-field=value ...] [--result FILE]
//   calibration_run --help
// The options are the tool's ten (dataset_path is the positional DATASET); -field=value sets any
// other field of the argument record. The result JSON goes to standard output, or to FILE.
// Everything the run needs is checked before it starts: the dataset's kind and every path it
// will write. Exit status: 0 with a result, 1 when no corner of the target was found, 2 for an
// argument, dataset or output path refused and for an error of the run. Every reason goes to
// standard error, after "Quorlis ERROR: " as in the tool's own messages.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/paths.h"
#include "wrappers/calibration/runner/run.h"

namespace {

namespace fs = std::filesystem;
using quorlis::calibration::Args;
using quorlis::calibration::ArgsOption;
using quorlis::calibration::ArgsOptionKind;

// Turns a command line into one calibration run. main parses the arguments into a CommandLine and
// then either prints the help or hands the record to calibrate, which checks the dataset and
// output paths, calls the library's run and delivers its result. A refusal at any of these steps
// is thrown by refuse and caught in main, so the helpers return no error codes. Parsing and help
// read the same two tables, argsOptions() and kOtherFields, whose entries point at members of
// Args.
constexpr const char* kErrorPrefix = "Quorlis ERROR: ";

// Unscoped so that main and calibrate can return the values as int. The help text spells the three
// numbers out by hand, so a change here needs one there.
enum ExitStatus {
  kSucceeded = 0,
  // The dataset was read but no image showed the target.
  kNoCorners = 1,
  // Refused before the work, or failed during it.
  kRefused = 2,
};

// A refusal of what the command line asks, with its reason (formatted printf-style).
[[noreturn]] void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* format, ...) {
  // vsnprintf cuts a longer message at 1023 characters and still ends it with a null, so a very
  // long path shortens the reason but cannot overrun the buffer.
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  // std::invalid_argument is a std::logic_error, so a call to refuse inside a block that catches
  // logic_error, such as the one in assign, would be swallowed there instead of reaching main.
  throw std::invalid_argument(message);
}

using Field = std::variant<std::string Args::*, float Args::*, bool Args::*, double Args::*,
                           std::int32_t Args::*, std::size_t Args::*>;

// One row makes a field known to both parse and printHelp. A field of a new type also needs an
// alternative in Field, a branch in assign and a name in typeName.
struct NamedField {
  const char* name;
  // A pointer to a member rather than a value: the same row writes into the record being parsed
  // and reads the default for the help.
  Field field;
  const char* help;
};

// The fields that are not among the tool's options.
const NamedField kOtherFields[] = {
    {"verbose", &Args::verbose, "print every optimisation step in detail"},
    {"work_folder", &Args::work_folder,
     "folder (made when missing) that caches the detected corners and initial poses, and gets "
     "output/calibration.json without --output"},
    {"min_pose_inliers", &Args::min_pose_inliers,
     "least inliers of an image's initial pose for it to be used"},
    {"huber_threshold", &Args::huber_threshold, "robust-weighting threshold of both phases, px"},
    {"min_imu_phase_corners", &Args::min_imu_phase_corners,
     "images with fewer corners are left out of the camera-IMU phase"},
    {"accel_noise_std", &Args::accel_noise_std,
     "accelerometer noise standard deviation of the camera-IMU phase"},
    {"gyro_noise_std", &Args::gyro_noise_std,
     "gyroscope noise standard deviation of the camera-IMU phase"},
    {"accel_bias_std", &Args::accel_bias_std, "accelerometer bias standard deviation"},
    {"gyro_bias_std", &Args::gyro_bias_std, "gyroscope bias standard deviation"},
    {"stop_threshold", &Args::stop_threshold, "convergence threshold of both phases"},
    {"opt_imu_scale", &Args::opt_imu_scale, "also estimate the IMU scale factors"},
    {"opt_mocap", &Args::opt_mocap, "estimate the motion-capture alignment"},
    {"cam_iterations", &Args::cam_iterations, "iteration limit of the camera phase"},
    {"imu_iterations", &Args::imu_iterations, "iteration limit of the camera-IMU phase"},
    {"rigid_camera_rig", &Args::rigid_camera_rig,
     "keep the camera phase's camera-to-camera extrinsics and fit one IMU rotation"},
    {"calib_pattern_path", &Args::calib_pattern_path,
     "pattern JSON file describing the target, in place of --pattern_type and --tag_size"},
    {"duplicate_frame_threshold", &Args::duplicate_frame_threshold,
     "blank a frame whose mean grey difference to the last kept one is below this; negative: "
     "off"},
    {"base_calibration_path", &Args::base_calibration_path,
     "calibration.json to start from (--use_base_calibration sets the dataset's)"},
    {"ffmpeg_video_filter", &Args::ffmpeg_video_filter,
     "ffmpeg filter graph applied while decoding"},
    {"ground_truth_pose_name", &Args::ground_truth_pose_name,
     "name of data.jsonl's pose stream taken as ground truth; empty: every pose"},
    {"preload_images", &Args::preload_images, "decode all images into memory first"},
};

// Sets `field` of `args` from `text`, checking that all of it was read.
template <class FieldPointer>
void assign(Args& args, FieldPointer field, const std::string& name, const std::string& text) {
  using T = std::remove_reference_t<decltype(args.*field)>;
  // Starts as the full length so that a branch that takes the text whole, as the string one does,
  // passes the comparison after the try block.
  std::size_t used = text.size();
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      args.*field = text;
    } else if constexpr (std::is_same_v<T, bool>) {
      // Any other spelling counts as nothing read: "yes" gives 0 against a length of 3 and is
      // refused below.
      if (text != "true" && text != "false") used = 0;
      args.*field = text == "true";
    } else if constexpr (std::is_same_v<T, float>) {
      // stof stops quietly at the first character it cannot use and reports how far it came.
      // "0.5px" gives 3 of 5 characters, which the comparison below refuses.
      args.*field = std::stof(text, &used);
    } else if constexpr (std::is_same_v<T, double>) {
      args.*field = std::stod(text, &used);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      args.*field = std::stoi(text, &used);
    } else {
      if (!text.empty() && text[0] == '-') used = 0;
      args.*field = std::stoull(text, &used);
    }
  } catch (const std::logic_error&) {
    // logic_error is the base of both exceptions the conversions throw: invalid_argument for text
    // that is no number and out_of_range for one too large, such as 99999999999 for a 32-bit
    // field.
    used = 0;
  }
  // Empty text needs its own test: its length is 0, which equals the 0 characters read, so the
  // first comparison alone would accept it for a number or a switch. For a string field an empty
  // value is valid and clears it.
  if (used != text.size() || (text.empty() && !std::is_same_v<T, std::string>)) {
    refuse("bad value '%s' for %s", text.c_str(), name.c_str());
  }
}

// A field's type as the help names it, and its value in a default record.
template <class FieldPointer>
std::string typeName(FieldPointer) {
  using T = std::remove_reference_t<decltype(std::declval<Args&>().*std::declval<FieldPointer>())>;
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, bool>) return "true|false";
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return "number";
  // Reached by the two integer types, the signed 32-bit one and std::size_t.
  return "integer";
}

// Reads the value from a default-constructed Args, so the help follows a changed default without
// an edit here.
template <class FieldPointer>
std::string defaultText(FieldPointer field) {
  static const Args defaults;
  const auto& value = defaults.*field;
  using T = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
  // The stream's default format prints numbers with six significant digits and turns to exponents
  // for small ones: 0.0000001 appears as 1e-07.
  std::ostringstream text;
  if constexpr (std::is_same_v<T, std::string>) {
    text << (value.empty() ? "none" : "\"" + value + "\"");
  } else if constexpr (std::is_same_v<T, bool>) {
    text << (value ? "true" : "false");
  } else {
    text << value;
  }
  return text.str();
}

// `text` in lines of at most kHelpWidth characters, each indented by six blanks.
constexpr std::size_t kHelpWidth = 96;
std::string wrapped(const std::string& text) {
  std::istringstream words(text);
  std::string result, line, word;
  while (words >> word) {
    // The indent takes 6 of the 96 characters and leaves 90. With 85 characters in the line, a
    // word of 5 would make 85 + 1 + 5 = 91, so it starts a new line. The test for an empty line
    // gives a word longer than 90 a line of its own, unbroken, and avoids a blank line before it.
    if (!line.empty() && line.size() + 1 + word.size() > kHelpWidth - 6) {
      result += "      " + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line is still pending when the words run out, so it is added here.
  return result + "      " + line + "\n";
}

void printHelp(std::ostream& out) {
  out << "usage: calibration_run DATASET [--option value | --flag ...] [-field=value ...] "
         "[--result FILE]\n"
         "       calibration_run --help\n\n"
         "Calibrates the cameras (and, unless --visual_only, the IMU-to-camera transform) from\n"
         "a recording of a calibration target. DATASET is a recording folder (data.jsonl and one\n"
         "video per camera: data.mkv, data2.mkv, ...; also .ts, .mov, .avi or .mp4) or one video\n"
         "file of one camera (always visual-only; its frames are timed 0.1 s apart).\n\n"
         "Options:\n";
  for (const ArgsOption& option : quorlis::calibration::argsOptions()) {
    // DATASET is described in the usage text above and is not accepted as a -- option.
    if (option.kind == ArgsOptionKind::kPositional) continue;
    std::string name = std::string("--") + option.name;
    if (option.kind == ArgsOptionKind::kValue) {
      name += std::visit([](auto field) { return " " + typeName(field); }, option.field);
    }
    out << "  " << name << "\n"
        << wrapped(std::string(option.help) + " (default: " +
                   std::visit([](auto field) { return defaultText(field); }, option.field) + ")");
  }
  // --result and --help are in neither table, because parse handles them itself; their help is
  // kept by hand.
  out << "  --result FILE\n"
         "      write the result, {\"calibration\": calibration.json's object, \"report\": the\n"
         "      report}, as one line of JSON to FILE (default: the last line of standard output)\n"
         "  --help, -h\n"
         "      print this text\n\n"
         "--tag_size -1 means not given: a run of one camera without IMU data (a video file), or\n"
         "with --visual_only, takes 0.05 m; any other run refuses to start without it. Without\n"
         "--output and without a work_folder, calibration.json's text is printed on standard\n"
         "output after \"Calibration result:\".\n\n"
         "Fields, -field=value:\n";
  for (const NamedField& entry : kOtherFields) {
    out << "  -" << entry.name << "="
        << std::visit([](auto field) { return typeName(field); }, entry.field) << "\n"
        << wrapped(std::string(entry.help) + " (default: " +
                   std::visit([](auto field) { return defaultText(field); }, entry.field) + ")");
  }
  out << "\nExit status: 0 with a result; 1 when no image showed the target; 2 when an argument,\n"
         "the dataset or an output path is refused (checked before the work starts) or the run\n"
         "fails. Reasons go to standard error, progress to standard output.\n"
         "More: docs/calibration.md.\n";
}

// An empty result_path means standard output. When help is true, parsing stopped early, so args
// may be incomplete and have no dataset.
struct CommandLine {
  Args args;
  std::string result_path;
  bool help = false;
};

// Reads the arguments from left to right, so the last of several values for one option or field
// wins. --help ends the parse at once: what follows it is not looked at, but a bad argument before
// it has already been refused.
CommandLine parse(int argc, char** argv) {
  CommandLine line;
  Args& args = line.args;
  bool have_dataset = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, which lets --tag_size -1 work; by the same
    // rule --result --help names a file "--help". It advances the loop's own index, so it must be
    // called just once per option, or the following argument would be lost.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) refuse("%s needs a value", arg.c_str());
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      return line;
    }
    // Comes before the general -- branch because its target is in CommandLine, not in Args, and
    // the table search there could not set it.
    if (arg == "--result") {
      line.result_path = value();
      continue;
    }
    // A test for the prefix "--". It must come before the single-dash branch, whose condition such
    // arguments also meet.
    if (arg.rfind("--", 0) == 0) {
      const std::string name = arg.substr(2);
      bool known = false;
      for (const ArgsOption& option : quorlis::calibration::argsOptions()) {
        if (name != option.name || option.kind == ArgsOptionKind::kPositional) continue;
        known = true;
        // A flag is stored through the same bool conversion as a field but consumes no further
        // argument: a "false" written after it would be read as the dataset.
        const std::string text = option.kind == ArgsOptionKind::kFlag ? "true" : value();
        std::visit([&](auto field) { assign(args, field, name, text); }, option.field);
      }
      if (!known) refuse("unknown option %s (calibration_run --help lists them)", arg.c_str());
      continue;
    }
    // A lone "-" falls through and is taken as the dataset. A dataset whose name begins with a
    // dash has to be written with a folder, as ./-name.
    if (arg.size() > 1 && arg[0] == '-') {
      // Splits at the first '=', so a value may hold more of them:
      // -ffmpeg_video_filter=scale=640:480 gives the field the text scale=640:480.
      const std::size_t equals = arg.find('=');
      // Skips the dash and stops before the '='. In -work_folder=out the '=' is at index 12, so 11
      // characters from index 1 make work_folder.
      const std::string name = arg.substr(1, equals == std::string::npos ? arg.npos : equals - 1);
      if (equals == std::string::npos) {
        refuse("%s is not -field=value (calibration_run --help lists the options and fields)",
               arg.c_str());
      }
      bool known = false;
      for (const NamedField& entry : kOtherFields) {
        if (name != entry.name) continue;
        known = true;
        std::visit([&](auto field) { assign(args, field, name, arg.substr(equals + 1)); },
                   entry.field);
      }
      if (!known) refuse("unknown field %s (calibration_run --help lists them)", name.c_str());
      continue;
    }
    if (have_dataset) refuse("a second dataset %s", arg.c_str());
    args.dataset_path = arg;
    have_dataset = true;
  }
  if (!have_dataset) refuse("no dataset given (usage: calibration_run DATASET [options]; --help)");
  return line;
}

// "ts, mov, avi, mp4 or mkv", each after `dot`.
std::string videoEndings(const std::string& dot) {
  std::string text;
  const std::vector<std::string>& endings = quorlis::calibration::videoExtensions();
  for (std::size_t k = 0; k < endings.size(); ++k) {
    // The test for the first entry comes before the one for the last, so a list of one ending gets
    // no " or ".
    text += (k == 0 ? "" : k + 1 == endings.size() ? " or " : ", ") + dot + endings[k];
  }
  return text;
}

// The dataset is a video file, or a recording folder with data.jsonl and camera 0's video.
void checkDataset(const std::string& path) {
  // Asked before the path is known to exist, so that the message for a missing one can say whether
  // a file or a folder was expected.
  const bool video = quorlis::calibration::isVideoFile(path);
  // With an error_code the filesystem queries answer false instead of throwing, so a path that
  // cannot be examined ends in one of the refusals below with its own wording.
  std::error_code error;
  if (!fs::exists(path, error))
    refuse("%s %s", video ? "No such video file:" : "No such folder:", path.c_str());
  if (video) {
    if (fs::is_directory(path, error)) refuse("%s is a folder, not a video file", path.c_str());
    return;
  }
  if (!fs::is_directory(path, error)) {
    refuse(
        "%s is neither a recording folder nor a video file (a video file's name ends in %s, "
        "in lower case)",
        path.c_str(), videoEndings(".").c_str());
  }
  bool hasVideo = false;
  for (const std::string& ending : quorlis::calibration::videoExtensions()) {
    // Looks for the first camera's video only, in any accepted ending; data2 and later are not
    // checked here.
    hasVideo = hasVideo || fs::is_regular_file(fs::path(path) / ("data." + ending), error);
  }
  const bool hasEvents = fs::is_regular_file(fs::path(path) / "data.jsonl", error);
  if (!hasVideo || !hasEvents) {
    refuse(
        "%s is no recording folder: it has %s; a recording folder holds data.jsonl and one "
        "video per camera, data.EXT, data2.EXT ... (EXT %s; images are made into such a "
        "folder first: docs/calibration.md)",
        path.c_str(),
        !hasVideo && !hasEvents ? "neither data.jsonl nor a video data.EXT"
        : !hasVideo             ? "no video data.EXT"
                                : "no data.jsonl",
        videoEndings("").c_str());
  }
}

// Refuses a file that the run could not write at its end: a folder, one in a folder that does
// not exist, or one the file system refuses. A file made to try is removed again.
void checkWritableFile(const char* option, const std::string& path) {
  std::error_code error;
  const fs::path file(path);
  if (fs::is_directory(file, error)) refuse("%s %s is a folder, not a file", option, path.c_str());
  // A bare name such as out.json has an empty parent path, which stands for the current folder.
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
    refuse("cannot write %s %s: %s is not a folder", option, path.c_str(), folder.c_str());
  }
  if (!fs::is_directory(folder, error)) {
    refuse("cannot write %s %s: there is no folder %s (it must exist)", option, path.c_str(),
           folder.c_str());
  }
  // Must be asked before the fopen below, which creates a missing file; afterwards the answer
  // would be true in either case and the trial file would stay behind.
  const bool existed = fs::exists(file, error);
  // Append mode tries the permission without emptying the file, so an earlier result survives if
  // the run is refused or fails later.
  std::FILE* handle = std::fopen(path.c_str(), "a");
  if (handle == nullptr) {
    refuse("cannot write %s %s: %s", option, path.c_str(), std::strerror(errno));
  }
  std::fclose(handle);
  if (!existed) fs::remove(file, error);
}

// The work folder must be a folder the run can write in, or one it can make (one level).
void checkWorkFolder(const std::string& path) {
  std::error_code error;
  fs::path folder(path);
  if (fs::exists(folder, error)) {
    if (!fs::is_directory(folder, error)) {
      refuse("-work_folder %s is a file, not a folder", path.c_str());
    }
  } else {
    folder = folder.lexically_normal();
    // A trailing slash leaves the path without a last name: "out/" becomes "out", whose parent is
    // the current folder. Without this step the parent of "out/" would be "out" itself, and a
    // folder that can be made would be refused.
    if (!folder.has_filename()) folder = folder.parent_path();
    const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
    if (!fs::is_directory(parent, error)) {
      refuse("cannot make -work_folder %s: there is no folder %s (only the last level is made)",
             path.c_str(), parent.c_str());
    }
    // The work folder does not exist yet, so the write test is made in the folder it would be
    // created in.
    folder = parent;
  }
  // mkstemp writes the unique name over the six X in place, so the string must be modifiable and
  // end in them.
  std::string probe = (folder / ".calibration_run-XXXXXX").string();
  // A new file under an unused name, so nothing already in the folder is opened or replaced by the
  // test.
  const int handle = mkstemp(probe.data());
  if (handle < 0) {
    refuse("cannot write in the folder of -work_folder %s: %s", path.c_str(), std::strerror(errno));
  }
  close(handle);
  fs::remove(probe, error);
}

// Every path the run writes, before any of them is touched: the calibration.json, the report,
// the result, the work folder. Two of them naming one file would leave only the last written.
void checkOutputs(const CommandLine& line) {
  const Args& args = line.args;
  if (!args.work_folder.empty()) checkWorkFolder(args.work_folder);
  struct Output {
    const char* option;
    std::string path;
  };
  std::vector<Output> outputs;
  // An empty path means the output was not asked for, so it is neither tested nor compared.
  if (!args.output.empty()) outputs.push_back({"--output", args.output});
  if (!args.report_path.empty()) outputs.push_back({"--report_path", args.report_path});
  if (!line.result_path.empty()) outputs.push_back({"--result", line.result_path});
  for (const Output& output : outputs) checkWritableFile(output.option, output.path);
  for (std::size_t a = 0; a < outputs.size(); ++a) {
    // Starting at a + 1 compares each pair once and no entry with itself: three outputs give the
    // pairs 0-1, 0-2 and 1-2.
    for (std::size_t b = a + 1; b < outputs.size(); ++b) {
      std::error_code error;
      // weakly_canonical resolves links and dots in the part of a path that exists and accepts a
      // missing remainder, which matters because checkWritableFile has removed the files it made.
      if (fs::weakly_canonical(outputs[a].path, error) ==
          fs::weakly_canonical(outputs[b].path, error)) {
        refuse("%s and %s name the same file %s", outputs[a].option, outputs[b].option,
               outputs[a].path.c_str());
      }
    }
  }
}

// Why a run that read its dataset gave up: no image showed the target.
std::string noCornersReason(const Args& args) {
  // A pattern file replaces --pattern_type, so the message names the file whenever one is given.
  const std::string target = args.calib_pattern_path.empty()
                                 ? args.pattern_type
                                 : "the target of " + args.calib_pattern_path;
  return "Failed to detect any corners of " + target + " in " + args.dataset_path +
         ": an image must show the whole target (checkerboard-COLSxROWS counts the board's inner "
         "corners, aprilgrid-COLSxROWS its tags of family 36h11, circlegrid-COLSxROWS its points)";
}

int calibrate(CommandLine& line) {
  Args& args = line.args;
  // The dataset comes first: a wrong dataset is reported before any output path is tried with a
  // trial file.
  checkDataset(args.dataset_path);
  checkOutputs(line);
  const std::string result = quorlis::calibration::run(args);
  // Pushes out buffered progress before a reason goes to standard error, so the two keep their
  // order on a shared terminal.
  std::cout.flush();
  // An empty string from run means that no corners were found. It gets its own exit status rather
  // than an exception, which would end as kRefused.
  if (result.empty()) {
    std::cerr << kErrorPrefix << noCornersReason(args) << std::endl;
    return kNoCorners;
  }
  if (!args.report_path.empty() && !fs::exists(args.report_path)) {
    refuse("the report was not written to --report_path %s", args.report_path.c_str());
  }
  if (line.result_path.empty()) {
    std::cout << result << std::endl;
    return kSucceeded;
  }
  // Only here is an earlier result file emptied, once there is a new result to replace it.
  std::ofstream file(line.result_path, std::ios::trunc);
  // endl also flushes, so a failed write, for example on a full disk, shows in the stream state
  // tested next. Left to the destructor, the failure would go unseen.
  file << result << std::endl;
  if (!file) refuse("cannot write --result %s", line.result_path.c_str());
  return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CommandLine line = parse(argc, argv);
    // Comes before calibrate because --help needs no dataset and must touch no path.
    if (line.help) {
      printHelp(std::cout);
      return kSucceeded;
    }
    return calibrate(line);
  } catch (const std::exception& error) {
    // Both output layers are flushed, since progress may be waiting in either, so that it appears
    // before the reason.
    std::cout.flush();
    std::fflush(stdout);
    std::cerr << kErrorPrefix << rigcal::errorReason(error) << std::endl;
    // Failures inside the library's run arrive here as well as refusals, and both give the same
    // status.
    return kRefused;
  }
}
