// Fuzzes the `db` tag grammar: the input (after its first byte, which picks
// the field's declared type) becomes the tag text of one record field, read
// by initPropertiesByTags. A malformed tag must come back as an Error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelk/entity_type.h"
#include "zelk/reflect.h"
#include "zelk/values.h"

namespace fuzztags {

struct Probe {
  std::string Username;
  std::optional<zelk::TimePoint> UpdatedOn;
  std::optional<std::string> Note;
  long long Id = 0;
  double Amount = 0;
};
ZELK_RECORD(Probe, ZELK_FIELD(Username), ZELK_FIELD(UpdatedOn), ZELK_FIELD(Note), ZELK_FIELD(Id),
            ZELK_FIELD(Amount))

}  // namespace fuzztags

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zelk::TypeInfo probe = zelk::TypeOf<fuzztags::Probe>();
  const std::size_t index = data[0] % probe.NumField();
  zelk::detail::FieldDescriptor descriptor = *probe.Field(index).Descriptor();
  descriptor.tag.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  zelk::EntityField field(zelk::FieldInfo(&descriptor, 0, {0}));
  zelk::Error err = field.initPropertiesByTags();
  if (!err && field.HashKey.empty()) __builtin_trap();  // a read tag always has its hash
  return 0;
}
