// Path components of symbolic links; see udf_pathcomp.h.
#include "udf/ondisc/udf_pathcomp.h"

#include <array>
#include <cerrno>

#include "udf/ondisc/udf_unicode.h"

namespace {

// The identifier's size must fit the one-byte L_CI. Callers keep to this by passing either nothing
// or a name whose length udf_encode_name returned as a uint8_t.
void put_component(std::vector<uint8_t>* out, uint8_t type,
                   std::span<const uint8_t> ident) {
  out->push_back(type);
  out->push_back(static_cast<uint8_t>(ident.size()));
  out->push_back(0);  // component file version number
  out->push_back(0);
  out->insert(out->end(), ident.begin(), ident.end());
}

}  // namespace

// Splits at each "/" and appends one component per non-empty piece, so "/a//.." gives 2 0 0 0,
// then 5 2 0 0 8 'a', then 3 0 0 0.
int udf_encode_path_components(std::string_view target,
                               std::vector<uint8_t>* out) {
  out->clear();
  if (target.empty()) return ENOENT;
  if (target.size() > UDF_SYMLINK_TARGET_MAX) return ENAMETOOLONG;
  if (target.find('\0') != std::string_view::npos) return EINVAL;
  if (target.front() == '/') put_component(out, UDF_PATHCOMP_ROOT, {});
  size_t pos = 0;
  while (pos < target.size()) {
    size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    std::string_view name = target.substr(pos, end - pos);
    // For the last name this is one past the size, which just ends the loop.
    pos = end + 1;
    if (name.empty()) continue;
    if (name == ".") {
      put_component(out, UDF_PATHCOMP_CURRENT, {});
    } else if (name == "..") {
      put_component(out, UDF_PATHCOMP_PARENT, {});
    } else {
      std::array<uint8_t, UDF_ENCODED_NAME_MAX + 1> ident{};
      uint8_t length = 0;
      int error = udf_encode_name(ident, name, &length);
      if (error) return error;
      put_component(out, UDF_PATHCOMP_NAME,
                    std::span<const uint8_t>(ident.data(), length));
    }
  }
  return 0;
}

int udf_decode_path_components(std::span<const uint8_t> data,
                               std::span<const uint8_t> charspec,
                               std::string* target) {
  target->clear();
  if (data.empty()) return EIO;
  size_t pos = 0;
  while (pos < data.size()) {
    // pos never exceeds the size, so the subtraction cannot wrap; the identifier check below
    // relies on the same.
    if (data.size() - pos < UDF_PATHCOMP_HEADER) return EIO;
    const uint8_t type = data[pos];
    const size_t l_ci = data[pos + 1];
    pos += UDF_PATHCOMP_HEADER;
    if (data.size() - pos < l_ci) return EIO;
    std::span<const uint8_t> ident = data.subspan(pos, l_ci);
    pos += l_ci;
    std::string part;
    switch (type) {
      case UDF_PATHCOMP_ROOT_AGREED:
      case UDF_PATHCOMP_ROOT:
        // The path starts again from the root.
        *target = "/";
        // Continues the while loop, skipping the join below; whatever earlier components built is
        // dropped.
        continue;
      case UDF_PATHCOMP_PARENT:
        part = "..";
        break;
      case UDF_PATHCOMP_CURRENT:
        part = ".";
        break;
      case UDF_PATHCOMP_NAME:
        if (ident.empty()) return EIO;
        // A recorded ".." or a "/" inside the identifier comes back translated, so a name cannot
        // act as a parent step or add a separator.
        part = udf_decode_name(ident, charspec);
        if (part.empty()) return EIO;
        break;
      default:
        return EIO;
    }
    // No separator goes before a first relative component or after the root's "/".
    if (!target->empty() && target->back() != '/') target->push_back('/');
    *target += part;
    if (target->size() > UDF_SYMLINK_TARGET_MAX) return ENAMETOOLONG;
  }
  return 0;
}
