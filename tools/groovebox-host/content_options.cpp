/*
 * Builds the type and number options for CLI11, with one list of types behind both the check at
 * parse time and the later lookup, so that a name which passed the check is found again.
 */
#include "tools/groovebox-host/content_options.h"

#include <stdexcept>

namespace host {

namespace sc = sim::content;

namespace {
constexpr sc::FileType kTypes[] = {sc::FileType::Project, sc::FileType::Sound, sc::FileType::Element,
                                   sc::FileType::Waveform};
}

CLI::Option* addTypeArgument(CLI::App* command, std::string* type) {
  std::vector<std::string> names;
  for (sc::FileType t : kTypes) names.emplace_back(sc::fileTypeName(t));
  return command->add_option("type", *type, "project, sound, element or waveform")
      ->required()
      ->check(CLI::IsMember(names));
}

sc::FileType typeNamed(const std::string& name) {
  for (sc::FileType t : kTypes)
    if (name == sc::fileTypeName(t)) return t;
  // Not reached by a name that passed the check of addTypeArgument, since both walk kTypes.
  throw std::invalid_argument("unknown content type " + name);
}

CLI::Option* addNumberOption(CLI::App* command, std::uint16_t* number) {
  return command->add_option("--number", *number, "project number or content number (0-16383)")
      ->check(CLI::Range(0, 16383));
}

}  // namespace host
