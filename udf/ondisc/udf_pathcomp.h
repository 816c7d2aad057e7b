// Path components (ECMA-167 4/14.16, UDF 2.01 2.3.5): the data of a
// symbolic link, a sequence of components of four header bytes each --
// component type, L_CI (the bytes of the identifier that follows),
// component file version number (recorded as 0) -- and L_CI bytes of a
// component identifier in OSTA compressed Unicode.
//
// Component types: 1 a root agreed between originator and recipient
// (its identifier says which), 2 the root of the file set, 3 the parent
// directory, 4 the current directory, 5 a name.  A host path maps onto
// them one to one: a leading "/" is type 2, "." type 4, ".." type 3, any
// other name type 5 with its identifier encoded as udf_encode_name
// encodes a FID's; runs of "/" separate components (a trailing "/"
// leaves nothing).
//
// The decoder reads only the bytes it is given and trusts no length in
// them.  Nothing here prints or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Component types.
enum : uint8_t {
  UDF_PATHCOMP_ROOT_AGREED = 1,
  UDF_PATHCOMP_ROOT = 2,
  UDF_PATHCOMP_PARENT = 3,
  UDF_PATHCOMP_CURRENT = 4,
  UDF_PATHCOMP_NAME = 5,
};

enum : size_t {
  // Bytes of a component's header.
  UDF_PATHCOMP_HEADER = 4,
  // Longest host path a symbolic link takes (the host's PATH_MAX less
  // its terminating zero).
  UDF_SYMLINK_TARGET_MAX = 4095,
};

// The path components of the host path `target` into *out.  Returns 0;
// ENOENT for an empty target; ENAMETOOLONG for a target longer than
// UDF_SYMLINK_TARGET_MAX bytes or with a name that udf_encode_name finds
// too long; EILSEQ for one that is not UTF-8; EINVAL for a name holding
// NUL.  *out is unspecified on error.
int udf_encode_path_components(std::string_view target,
                               std::vector<uint8_t>* out);

// The host path that the path components `data` stand for into *target:
// "/" for a root component (either type; an agreed root's identifier is
// not looked at), then the components joined by "/" ("..", ".", and
// names decoded with udf_decode_name and `charspec`, the logical volume's
// descriptor character set).  Returns 0; EIO for data that holds no
// component, ends inside one, a component of an unknown type, a name
// component without an identifier, or a name that decodes to nothing;
// ENAMETOOLONG when the path would be longer than UDF_SYMLINK_TARGET_MAX.
int udf_decode_path_components(std::span<const uint8_t> data,
                               std::span<const uint8_t> charspec,
                               std::string* target);
