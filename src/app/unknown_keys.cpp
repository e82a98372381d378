#include "app/unknown_keys.hpp"

#include <map>
#include <utility>

namespace tvx::app {

namespace {

// A record's keys; a key with a nested record names its shape.
struct Shape {
  std::map<std::string, const Shape*, std::less<>> keys;
};

const Shape kLeaf{};
const Shape kCrsOptions{{{"sourceEpsg", &kLeaf},
                         {"targetEpsg", &kLeaf},
                         {"verticalEpsg", &kLeaf},
                         {"sourceWkt", &kLeaf},
                         {"targetWkt", &kLeaf},
                         {"verticalWkt", &kLeaf},
                         {"sourceProj4", &kLeaf},
                         {"targetProj4", &kLeaf}}};
const Shape kClasses{{{"poles", &kLeaf},
                      {"primaryWires", &kLeaf},
                      {"secondaryWires", &kLeaf},
                      {"telecomWires", &kLeaf},
                      {"underbuiltWires", &kLeaf},
                      {"guyWires", &kLeaf},
                      {"serviceWires", &kLeaf},
                      {"crossarms", &kLeaf}}};
// A classification request names its classes at the top level too.
Shape with_class_keys(std::map<std::string, const Shape*, std::less<>> keys) {
  keys.insert(kClasses.keys.begin(), kClasses.keys.end());
  return Shape{std::move(keys)};
}
const Shape kClassifyRequest =
    with_class_keys({{"inputPath", &kLeaf}, {"outputPath", &kLeaf}, {"classes", &kClasses}});
const Shape kConvertFile{{{"inputPath", &kLeaf}, {"outputPath", &kLeaf}, {"crs", &kCrsOptions}}};
const Shape kInputPath{{{"inputPath", &kLeaf}}};
const Shape kPath{{{"path", &kLeaf}}};
const Shape kCode{{{"code", &kLeaf}}};
const Shape kClassifyFromModel{{{"input", &kClassifyRequest}}};

const Shape* command_shape(std::string_view command) {
  static const std::map<std::string_view, const Shape*> shapes{
      {"convert_file", &kConvertFile},
      {"cancel_conversion", &kInputPath},
      {"validate_file", &kPath},
      {"validate_epsg", &kCode},
      {"classify_from_model", &kClassifyFromModel},
      {"cancel_classification", &kInputPath},
      {"get_file_serve_url", &kPath}};
  auto it = shapes.find(command);
  return it == shapes.end() ? nullptr : it->second;
}

void collect(const Shape& shape, const vesko::Json& value, const std::string& prefix,
             std::vector<std::string>& out) {
  // Only records are checked; a value of another type is the reader's error.
  if (!value.is_object() || shape.keys.empty()) return;
  for (const auto& [key, member] : value.items()) {
    auto it = shape.keys.find(key);
    if (it == shape.keys.end()) {
      out.push_back(prefix + key);
    } else {
      collect(*it->second, member, prefix + key + ".", out);
    }
  }
}

}  // namespace

std::vector<std::string> unknown_argument_keys(std::string_view command, const vesko::Json& args) {
  std::vector<std::string> out;
  if (const Shape* shape = command_shape(command)) collect(*shape, args, "", out);
  return out;
}

}  // namespace tvx::app
