// Dumps of descriptors and their field types; see udf_dump.h.
#include "udf/ondisc/udf_dump.h"
#include "platform/output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_vol_desc.h"

using bytes = std::span<const uint8_t>;

namespace {

// Prints the text in `field` up to its first zero byte or its end.
void put_field_text(bytes field, const udf_output_sink* out) {
  // An empty span may have a null data pointer, which must not reach memchr.
  if (field.empty()) return;
  const void* nul = std::memchr(field.data(), 0, field.size());
  size_t n =
      nul ? static_cast<const uint8_t*>(nul) - field.data() : field.size();
  // The precision bounds the read, so the field needs no terminating zero: a 4-byte field "abcd"
  // prints in full and "ab" followed by zeros prints two characters. printf takes the precision as
  // an int, hence the cast.
  udf_output_to(out, 0, UDF_OUT, "%.*s", static_cast<int>(n),
                reinterpret_cast<const char*>(field.data()));
}

// %d of a 16- or 32-bit field, as the original unsigned value reinterpreted.
int as_int(uint32_t v) { return static_cast<int>(v); }

// A CS0 charspec for fields that carry none of their own (file identifiers,
// the VAT header).
bytes cs0_charspec() {
  // Built once, on the first call, and thread-safe as a function-local static. The returned span
  // points into this static array, so callers may keep it for as long as they like.
  static const std::array<uint8_t, UDF_CHARSPEC_SIZE> cs = [] {
    std::array<uint8_t, UDF_CHARSPEC_SIZE> a{};
    udf_set_osta_charspec(a);
    return a;
  }();
  return cs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Field printers

void udf_dump_dstring(const char* label, bytes field, bytes charspec,
                      const udf_output_sink* out) {
  // A null label drops both the label and the final newline, so that a caller can place several
  // strings on one line; udf_dump_logvol_name relies on this.
  if (label) udf_output_to(out, 0, UDF_OUT, "%s ", label);
  if (udf_charspec_is_osta(charspec)) {
    // A dstring holds at most 128 bytes and a file identifier 255, far
    // fewer characters than the buffer takes.
    uint16_t chars[UDF_UNICODE_MAX_CHARS];
    // Converts the compressed field to 16-bit characters and gives their number. A result of zero
    // or less, from an empty or undecodable field, prints as an empty pair of quotes.
    int n = udf_uncompress_unicode(field, chars);
    udf_output_to(out, 0, UDF_OUT, "`");
    // Besides skipping empty text, the test keeps a negative n from being turned into a huge span
    // length.
    if (n > 0)
      udf_output_to(
          out, 0, UDF_OUT, "%s",
          udf_unicode_print_text(std::span<const uint16_t>(chars, n)).c_str());
    udf_output_to(out, 0, UDF_OUT, "`");
  } else {
    // With a character set other than CS0 the bytes cannot be decoded, so they are shown raw up to
    // the first zero. Byte 0 is left out because in a dstring it holds the compression identifier.
    // The requested length is one more than what remains after offset 1, so this leans on
    // udf_subspan to limit the range.
    udf_output_to(out, 0, UDF_OUT, "%s", "(roughly) `");
    put_field_text(udf_subspan(field, 1, field.size()), out);
    udf_output_to(out, 0, UDF_OUT, "`");
  }
  if (label) udf_output_to(out, 0, UDF_OUT, "\n");
}

// Turns the OS class and OS identifier bytes of a regid suffix into text. Class 4 is the one class
// where os_id picks the name: (4, 5) gives "Linux", while (6, 5) gives "MS Windows NT" just like
// (6, 0).
const char* udf_os_name(int os_class, int os_id) {
  // Holds the text for unknown values, so such a result lasts only until the next unknown value on
  // the same thread. Print or copy it at once, and do not use two results in one output call.
  thread_local char buf[64];
  switch (os_class) {
    case 0:
      return "undefined OS";
    case 1:
      return "DOS/Windows 3.x";
    case 2:
      return "OS/2";
    case 3:
      return "MacOS";
    case 4:
      switch (os_id) {
        case 0:
          return "UNIX";
        case 1:
          return "IBM AIX";
        case 2:
          return "SunOS/Solaris";
        case 3:
          return "HP/UX";
        case 4:
          return "Silicon Graphics Irix";
        case 5:
          return "Linux";
        case 6:
          return "MKLinux";
        case 7:
          return "FreeBSD";
        case 8:
          return "NetBSD";
      }
      // Reached when the inner switch has no case for os_id, since its cases all return: (4, 12)
      // gives "unknown UNIX (12)".
      std::snprintf(buf, sizeof buf, "unknown UNIX (%d)", os_id);
      return buf;
    case 5:
      return "MS Windows 9x";
    case 6:
      return "MS Windows NT";
    case 7:
      return "OS/400";
    case 8:
      return "BeOS";
    case 9:
      return "MS Windows CE";
  }
  // Classes outside 0 to 9 end here with both numbers shown, so (12, 3) gives "unknown OS (12,
  // 3)".
  std::snprintf(buf, sizeof buf, "unknown OS (%d, %d)", os_class, os_id);
  return buf;
}

// Prints the identifier text, then the suffix bytes in the layout that `kind` names. The regid
// does not say which layout its suffix has, so the caller must know it from the field the regid
// came from.
void udf_dump_regid(const char* label, bytes regid, int kind,
                    const udf_output_sink* out) {
  // One byte longer than the identifier and zeroed, so the text is terminated even when the
  // identifier fills its whole field or the regid was cut short.
  char id[UDF_REGID_ID_SIZE + 1] = {};
  bytes idb = udf_subspan(regid, REGID_OFF_ID, UDF_REGID_ID_SIZE);
  if (!idb.empty()) std::memcpy(id, idb.data(), idb.size());
  udf_output_to(out, 0, UDF_OUT, "%s `%s`", label, id);
  // Leaves before the suffix and flags are printed, for identifiers whose suffix has no meaning to
  // the reader, such as the trailer of an old VAT.
  if (kind == UDF_REGID_NAME_ONLY) {
    udf_output_to(out, 0, UDF_OUT, "\n");
    return;
  }
  udf_output_to(out, 0, UDF_OUT, "%s", " (");
  auto suffix = [&](size_t i) { return get_u8(regid, REGID_OFF_SUFFIX + i); };
  switch (kind) {
    case UDF_REGID_DOMAIN: {
      // The revision is printed in hex because its digits are coded that way: a stored 0x0102
      // shows as "UDFv 102" and 0x0250 as "UDFv 250".
      udf_output_to(out, 0, UDF_OUT, "UDFv %x; ",
                    get_le16(regid, REGID_OFF_SUFFIX));
      // Bit 0 is hard and bit 1 soft write protection. A value of 2 prints "SOFT write protect", 3
      // prints "HARD SOFT write protect", and 0 prints "no write protect".
      uint8_t flags = suffix(2);
      if (flags & 1) udf_output_to(out, 0, UDF_OUT, "%s", "HARD ");
      if (flags & 2) udf_output_to(out, 0, UDF_OUT, "%s", "SOFT");
      if ((flags & 3) == 0) udf_output_to(out, 0, UDF_OUT, "%s", "no");
      udf_output_to(out, 0, UDF_OUT, "%s", " write protect ");
      if (flags & ~3)
        udf_output_to(out, 0, UDF_OUT, "; also undefined flags 0x%d",
                      flags & ~3);
      break;
    }
    case UDF_REGID_UDF:
      udf_output_to(out, 0, UDF_OUT, "UDFv %x; ",
                    get_le16(regid, REGID_OFF_SUFFIX));
      // In this layout the revision fills suffix bytes 0 and 1, so the OS class and identifier
      // come from bytes 2 and 3. The implementation layout has no revision and starts with the OS
      // bytes, which is why it reads bytes 0 and 1.
      udf_output_to(out, 0, UDF_OUT, "%s ", udf_os_name(suffix(2), suffix(3)));
      break;
    case UDF_REGID_IMPLEMENTATION:
      udf_output_to(out, 0, UDF_OUT, "%s [", udf_os_name(suffix(0), suffix(1)));
      for (size_t i = 0; i < 6; i++)
        udf_output_to(out, 0, UDF_OUT, "%02x ", suffix(i));
      udf_output_to(out, 0, UDF_OUT, "]");
      break;
    default:
      // No layout is assumed for application regids and other kinds, so the eight suffix bytes are
      // shown in hex as they stand.
      udf_output_to(out, 0, UDF_OUT, "[");
      for (size_t i = 0; i < 8; i++)
        udf_output_to(out, 0, UDF_OUT, "%02x ", suffix(i));
      udf_output_to(out, 0, UDF_OUT, "]");
      break;
  }
  udf_output_to(out, 0, UDF_OUT, ") (flags=%d)\n",
                get_u8(regid, REGID_OFF_FLAGS));
}

// Prints the recorded date and time as they are stored. The type and time zone word of the
// timestamp is neither shown nor applied, so two stamps with different zones cannot be compared
// from this output. Nothing is checked: a zeroed stamp prints as year 0, month 00, day 00.
void udf_dump_timestamp(const char* label, bytes ts,
                        const udf_output_sink* out) {
  udf_output_to(
      out, 0, UDF_OUT, "%s (%4d %02d %02d at %02d:%02d:%02d.%02d.%02d.%02d)\n",
      label, static_cast<int16_t>(get_le16(ts, TIMESTAMP_OFF_YEAR)),
      get_u8(ts, TIMESTAMP_OFF_MONTH), get_u8(ts, TIMESTAMP_OFF_DAY),
      get_u8(ts, TIMESTAMP_OFF_HOUR), get_u8(ts, TIMESTAMP_OFF_MINUTE),
      get_u8(ts, TIMESTAMP_OFF_SECOND), get_u8(ts, TIMESTAMP_OFF_CENTISEC),
      get_u8(ts, TIMESTAMP_OFF_HUNDREDS_USEC), get_u8(ts, TIMESTAMP_OFF_USEC));
}

// Prints block, partition and length of a long_ad. The length word is shown whole, with the extent
// type in its top two bits, unlike in udf_dump_alloc_descs, which splits the two. A zeroed
// descriptor prints as sector 0, partition 0, 0 bytes.
void udf_dump_long_ad(const char* label, bytes ad, const udf_output_sink* out) {
  udf_output_to(
      out, 0, UDF_OUT, "%s at sector %d within partion space %d for %d bytes\n",
      label, as_int(get_le32(ad, LONG_AD_OFF_LB_NUM)),
      get_le16(ad, LONG_AD_OFF_PART), as_int(get_le32(ad, LONG_AD_OFF_LEN)));
}

// Prints the full volume name as volume set, volume and logical volume joined by colons, for
// example `set`:`disc`:`files`. The first two are decoded with the PVD's character set and the
// last with the LVD's, since each descriptor carries its own.
void udf_dump_logvol_name(const char* label, bytes pvd, bytes lvd,
                          const udf_output_sink* out) {
  if (label) udf_output_to(out, 0, UDF_OUT, "%s", label);
  bytes pvd_cs = udf_subspan(pvd, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE);
  udf_dump_dstring(nullptr,
                   udf_subspan(pvd, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE),
                   pvd_cs, out);
  udf_output_to(out, 0, UDF_OUT, ":");
  udf_dump_dstring(nullptr, udf_subspan(pvd, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE),
                   pvd_cs, out);
  udf_output_to(out, 0, UDF_OUT, ":");
  udf_dump_dstring(nullptr, udf_subspan(lvd, LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                   udf_subspan(lvd, LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
                   out);
  if (label) udf_output_to(out, 0, UDF_OUT, "\n");
}

// Prints an ICB tag given as a span that starts at the tag itself, not at the descriptor holding
// it; the callers cut it out first. The flags word is shown as a number and then bit by bit.
void udf_dump_icb_tag(bytes icb, const udf_output_sink* out) {
  uint16_t flags = get_le16(icb, ICB_OFF_FLAGS);
  uint8_t file_type = get_u8(icb, ICB_OFF_FILE_TYPE);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Prior direct entries recorded (excl.)   %d\n",
                as_int(get_le32(icb, ICB_OFF_PRIOR_ENTRIES)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Strategy type                           %d\n",
                get_le16(icb, ICB_OFF_STRATEGY_TYPE));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Strategy type flags                     %d %d\n",
                get_u8(icb, ICB_OFF_STRATEGY_PARAM),
                get_u8(icb, ICB_OFF_STRATEGY_PARAM + 1));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Maximum number of entries (non strat 4) %d\n",
                get_le16(icb, ICB_OFF_MAX_ENTRIES));
  // Reads the same two strategy parameter bytes as the line above, now as one little-endian
  // number: bytes 1 and 0 print as "1 0" there and as 1 here.
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB     indirect entries/depth              %d\n",
                get_le16(icb, ICB_OFF_STRATEGY_PARAM));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB File type                               %d\n",
                file_type);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Parent ICB in logical block %d of mapped partition "
                "%d\n",
                as_int(get_le32(icb, ICB_OFF_PARENT_LB_NUM)),
                get_le16(icb, ICB_OFF_PARENT_PART));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tICB Flags                                   %d\n", flags);
  // Indexed by the two low flag bits, so the mask below keeps the index within the four entries.
  // The order must follow the allocation type numbers 0 to 3.
  static const char* const ad_kinds[4] = {
      "short allocation descriptor", "long allocation descriptor",
      "extended allocation descriptor (out of specs)", "internal in the ICB"};
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tFile/directory information using : %s\n",
                ad_kinds[flags & 3]);
  // Bit 3 is reported just for file type 4, a directory; for other types it is passed over without
  // a message.
  if (file_type == 4 && (flags & 0x8))
    udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tOrdered directory\n");
  if (flags & 0x10)
    udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tNot relocatable\n");
  // The heading and the newline are printed even when none of the three bits is set, which leaves
  // an empty list rather than a missing line.
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tFile flags :");
  if (flags & 0x40) udf_output_to(out, 0, UDF_OUT, "%s", "setuid() ");
  if (flags & 0x80) udf_output_to(out, 0, UDF_OUT, "%s", "setgid() ");
  if (flags & 0x100) udf_output_to(out, 0, UDF_OUT, "%s", "sticky ");
  udf_output_to(out, 0, UDF_OUT, "\n");
  if (flags & 0x200)
    udf_output_to(out, 0, UDF_OUT, "%s",
                  "\t\t\tFile is contigues i.e. in one piece effectively \n");
  if (flags & 0x1000)
    udf_output_to(
        out, 0, UDF_OUT, "%s",
        "\t\t\tExpect multiple versions of a file in this directory\n");
}

// Walks a packed run of allocation descriptors and prints one bracketed entry for each. ad_type
// uses the numbers of the ICB flags: 0 short, 1 long, 2 extended; other values mean that the area
// holds the file's data itself, shown as one blob.
void udf_dump_alloc_descs(int ad_type, bytes ads, uint64_t length,
                          const udf_output_sink* out) {
  // `length` is what the caller claims and `ads` is what it has; the walk covers the part that
  // both allow.
  bytes run = udf_subspan(ads, 0, length);
  size_t pos = 0;
  while (pos < run.size()) {
    bytes d = run.subspan(pos);
    size_t step;
    switch (ad_type) {
      case 0:
        step = UDF_SHORT_AD_SIZE;
        break;
      case 1:
        step = UDF_LONG_AD_SIZE;
        break;
      case 2:
        step = 20;
        break;  // ECMA-167 4/14.14.3 ext_ad
      default:
        // Data held in the ICB has no descriptors to step over, so one step takes the whole rest
        // and the loop ends after a single entry.
        step = d.size();
        break;
    }
    // A tail too short for a full descriptor is not printed: 20 bytes of 8-byte short descriptors
    // give two entries and leave 4 bytes.
    if (d.size() < step) break;
    // Short and long descriptors both begin with the length word, so it can be read before the
    // type is looked at. For the other types the value is read but not used.
    uint32_t len_word = get_le32(d, 0);
    // A zero length ends a list of short or long descriptors even when bytes remain. The type bits
    // are masked off first, so a word of 0x40000000 ends the list as well.
    if (ad_type < 2 && (len_word & UDF_EXT_LEN_MASK) == 0) break;
    udf_output_to(out, 0, UDF_OUT, "%s", "\n\t [ blob at ");
    switch (ad_type) {
      case 0:
        udf_output_to(out, 0, UDF_OUT, "sector %8u for %8d bytes",
                      get_le32(d, SHORT_AD_OFF_POS),
                      as_int(len_word & UDF_EXT_LEN_MASK));
        break;
      case 1:
        udf_output_to(
            out, 0, UDF_OUT, "sector %8d for %8d bytes in logical partion %d",
            as_int(get_le32(d, LONG_AD_OFF_LB_NUM)),
            as_int(len_word & UDF_EXT_LEN_MASK), get_le16(d, LONG_AD_OFF_PART));
        break;
      case 2:
        udf_output_to(out, 0, UDF_OUT, "%s", "extended alloc (help)");
        break;
      default:
        udf_output_to(out, 0, UDF_OUT, "internal blob here for %d bytes",
                      as_int(static_cast<uint32_t>(d.size())));
        break;
    }
    // The top two bits of the length word give the extent type. A word of 0x80000800 prints 2048
    // bytes and "flags 2"; type 0 is the normal case and prints nothing.
    if (ad_type < 2 && (len_word >> 30) != 0)
      udf_output_to(out, 0, UDF_OUT, " flags %d", as_int(len_word >> 30));
    udf_output_to(out, 0, UDF_OUT, "%s", " ] ");
    pos += step;
  }
  udf_output_to(out, 0, UDF_OUT, "\n");
}

// ---------------------------------------------------------------------------
// Extended attributes (ECMA-167 4/14.10, UDF 2.01 3.3.4)

namespace {

// File times (type 5) and information times (type 6): one timestamp per
// bit set in the existence mask, while the data holds them.
void dump_times_ea(bytes ea, uint32_t type, const udf_output_sink* out) {
  // The two attribute types have the same layout and differ only in this word of the output.
  const char* name = type == 5 ? "File" : "File information";
  udf_output_to(out, 0, UDF_OUT, "\t\t\t%s times extended attribute\n", name);
  // Each bit of the mask announces one stamp, and the stamps are packed without gaps for clear
  // bits. With a mask of 0x5 the creation stamp is at offset 0 and the deletion stamp, bit 2,
  // right behind it at offset 12.
  uint32_t existence = get_le32(ea, EA_TIMES_OFF_EXISTENCE);
  bytes data =
      udf_subspan(ea, EA_TIMES_OFF_STAMPS, get_le32(ea, EA_TIMES_OFF_DATA_LEN));
  size_t pos = 0;
  for (int i = 0; i < 32; i++) {
    // A clear bit moves on without advancing pos, because it has no stamp in the data.
    if (!(existence & (1u << i))) continue;
    // Ends the loop rather than skipping the bit: the stamps for higher bits would lie even
    // further on, so they cannot fit either.
    if (!udf_fits(data.size(), pos, UDF_TIMESTAMP_SIZE)) break;
    const char* fmt;
    // Picks a format by bit number. These strings go to snprintf as formats with `name` as the one
    // argument, so a new one must hold exactly one %s.
    switch (i) {
      case 0:
        fmt = "\t\t\t\t%s created at            ";
        break;
      case 1:
        fmt = "\t\t\t\t%s last modified at      ";
        break;
      case 2:
        fmt = "\t\t\t\t%s may be deleted after  ";
        break;
      case 3:
        fmt = "\t\t\t\t%s may only be used after ";
        break;
      case 5:
        fmt = "\t\t\t\t%s last backuped at       ";
        break;
      default:
        fmt = "\t\t\t\tUndefined meaning for %s time stamp ";
        break;
    }
    char label[96];
    // The finished label is passed on as data, not as a format. The longest one, for an undefined
    // bit, stays well under 96 characters, and snprintf would cut a longer one instead of
    // overrunning.
    std::snprintf(label, sizeof label, fmt, name);
    udf_dump_timestamp(label, data.subspan(pos, UDF_TIMESTAMP_SIZE), out);
    pos += UDF_TIMESTAMP_SIZE;
  }
}

// Implementation use attribute (type 2048); `area_kind` is the regid kind
// of the area it was found in.
void dump_impl_use_ea(bytes ea, int area_kind, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s",
                "\t\t\tImplementation use extended attribute\n");
  // UDF 2.01 3.3.4.1: the header checksum is the 16-bit sum of the
  // attribute's first 48 bytes.
  if (ea.size() >= EA_IU_OFF_USE + 2) {
    // Sixteen bits are enough: 48 bytes of 255 add up to 12240, so the sum does not wrap. An
    // attribute too short to hold the stored checksum is not checked, and a mismatch is reported
    // while the rest is still printed.
    uint16_t sum = 0;
    for (size_t i = 0; i < EA_IU_OFF_USE; i++) sum += ea[i];
    uint16_t stored = get_le16(ea, EA_IU_OFF_USE);
    if (stored != sum)
      udf_output_to(
          out, 0, UDF_OUT,
          "\t\t\t\t*** header checksum failed (%d should be %d) ***\n", stored,
          sum);
  }
  // The attribute is judged by where the walk in udf_dump_ea_header found it. The message is a
  // remark on placement; decoding goes on as usual.
  if (area_kind != UDF_REGID_IMPLEMENTATION)
    udf_output_to(out, 0, UDF_OUT, "%s",
                  "\t\t\t\t*** implementation use extended attribute found in "
                  "non implementation use area ***\n");
  // This is the length that the attribute claims for its data, which need not agree with the bytes
  // in `ea`. It is printed but not used to read anything.
  uint32_t iu_len = get_le32(ea, EA_IU_OFF_L_IU);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\t\tLength of implementation use space     %d\n",
                as_int(iu_len));
  // An identifier that starts with "*UDF" has the UDF suffix layout wherever it is found; for
  // others the layout follows from the area.
  bytes regid = udf_subspan(ea, EA_IU_OFF_ID, UDF_REGID_SIZE);
  udf_dump_regid(
      "\t\t\t\tImplemenation use Id", regid,
      udf_regid_has_prefix(regid, 0, "*UDF") ? UDF_REGID_UDF : area_kind, out);
  if (udf_regid_is(regid, 0, UDF_ID_FREE_EA_SPACE) ||
      udf_regid_is(regid, 0, UDF_ID_FREE_APP_EA_SPACE)) {
    // Reports the length of the whole attribute, header and identifier included, because all of it
    // can be reused when a new attribute is added.
    udf_output_to(out, 0, UDF_OUT,
                  "\t\t\t\tFree space for new extended attributes (%d bytes "
                  "total)\n",
                  as_int(get_le32(ea, EA_OFF_LEN)));
  } else if (udf_regid_is(regid, 0, UDF_ID_VAT_LV_EXTENSION)) {
    // UDF 2.01 3.3.4.5.1.3: after the header checksum come the unique id
    // check, the numbers of files and directories and the LV identifier.
    const size_t base = EA_IU_OFF_USE + 2;
    // The data starts after the 2-byte checksum, so with the header of 48 bytes base is 50. The
    // unique id is then at 50, the file count at 58, the directory count at 62 and the volume
    // identifier at 66.
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\tUniqueID check            %llu\n",
                  static_cast<unsigned long long>(get_le64(ea, base)));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\tNumber of files           %d\n",
                  as_int(get_le32(ea, base + 8)));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\tNumber of directories     %d\n",
                  as_int(get_le32(ea, base + 12)));
    udf_dump_dstring("\t\t\t\t\tLogical volume id        ",
                     udf_subspan(ea, base + 16, VAT_LV_ID_SIZE), cs0_charspec(),
                     out);
  } else {
    // Other identifiers have no decoder here, so just the claimed size of their data is given.
    udf_output_to(out, 0, UDF_OUT,
                  "\t\t\t\t<Undumped %d bytes of implementation use data>\n",
                  as_int(iu_len));
  }
}

}  // namespace

// Prints the header of an extended attribute area and then walks its attributes. area_in must
// start at the header's tag. When length is just EAHD_SIZE the walk finds no room for an attribute
// and the header alone is printed; udf_dump_descriptor uses it that way.
void udf_dump_ea_header(bytes area_in, uint64_t length,
                        const udf_output_sink* out) {
  bytes area = udf_subspan(area_in, 0, length);
  uint32_t impl_off = get_le32(area, EAHD_OFF_IMPL_ATTR_LOC);
  uint32_t app_off = get_le32(area, EAHD_OFF_APP_ATTR_LOC);
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tExtended attributes header:\n");
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tLength                                    %d bytes\n",
                as_int(static_cast<uint32_t>(length)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tImplementation attributes at offset       %d\n",
                as_int(impl_off));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tApplication attributes at offset          %d\n",
                as_int(app_off));
  // A length below the header's 24 bytes shows as a negative number: for 20 the 64-bit difference
  // wraps, and its low 32 bits read as a signed value are -4.
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tBytes remaining after header              %d\n",
                as_int(static_cast<uint32_t>(length - EAHD_SIZE)));
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tExtended attributes:\n");
  // All ones is the mark for an absent group of attributes. It needs no special case in the walk
  // below, which simply does not reach such an offset.
  if (impl_off == 0xFFFFFFFF)
    udf_output_to(
        out, 0, UDF_OUT, "%s",
        "\t\tNOTE: indicated no implementation related attributes are "
        "recorded in this extent\n");
  if (app_off == 0xFFFFFFFF)
    udf_output_to(out, 0, UDF_OUT, "%s",
                  "\t\tNOTE: indicated no application related attributes are "
                  "recorded in this extent\n");

  // Tells the attribute printers which group the walk is in. File related attributes come first,
  // then the implementation and application groups; pos just moves forward, so the value changes
  // when a group's offset is met exactly.
  int area_kind = UDF_REGID_UDF;  // file related attributes
  size_t pos = EAHD_SIZE;
  // Each attribute starts with type, subtype and length (12 bytes); an
  // attribute that claims more than what is left, or nothing, ends the list.
  while (udf_fits(area.size(), pos, EA_HEADER_SIZE)) {
    // Printed at the first attribute, whatever its group. If the implementation group starts right
    // behind the header, both headings appear.
    if (pos == EAHD_SIZE)
      udf_output_to(out, 0, UDF_OUT, "%s",
                    "\t\tStart of extended file related attributes area\n");
    if (pos == impl_off) {
      udf_output_to(out, 0, UDF_OUT, "%s",
                    "\t\tStart of implementation related attributes area\n");
      area_kind = UDF_REGID_IMPLEMENTATION;
    }
    // Tested after the implementation offset, so when both offsets are equal the attribute counts
    // as application related.
    if (pos == app_off) {
      udf_output_to(out, 0, UDF_OUT, "%s",
                    "\t\tStart of application related attributes area\n");
      area_kind = UDF_REGID_APPLICATION;
    }
    // `rest` is everything up to the end of the area and `ea` below is narrowed to the attribute's
    // own length. The printers get `ea`, so that a short attribute is not filled up with bytes of
    // its neighbour.
    bytes rest = area.subspan(pos);
    uint32_t type = get_le32(rest, EA_OFF_TYPE);
    uint8_t subtype = get_u8(rest, EA_OFF_SUBTYPE);
    uint32_t ea_len = get_le32(rest, EA_OFF_LEN);
    bytes ea = udf_subspan(rest, 0, ea_len);
    // An unknown subtype is a warning and no more; the attribute is still decoded by its type.
    if (subtype != 1)
      udf_output_to(out, 0, UDF_OUT, "\t\t\tWARNING: unknown subtype %d\n",
                    subtype);
    switch (type) {
      case 1:
      case 3:
        udf_output_to(out, 0, UDF_OUT, "%s",
                      type == 1 ? "\t\t\tCharacter set information attribute\n"
                                : "\t\t\tAlternate permission attribute\n");
        udf_output_to(out, 0, UDF_OUT,
                      "\t\t\t\t<Undumped %d bytes attribute>\n",
                      as_int(ea_len));
        break;
      case 5:
      case 6:
        dump_times_ea(ea, type, out);
        break;
      case 12:
        udf_output_to(out, 0, UDF_OUT, "%s",
                      "\t\t\tDevice node extended attribute\n");
        udf_output_to(out, 0, UDF_OUT, "\t\t\t\tMajor    %d\n",
                      as_int(get_le32(ea, EA_DEV_OFF_MAJOR)));
        udf_output_to(out, 0, UDF_OUT, "\t\t\t\tMinor    %d\n",
                      as_int(get_le32(ea, EA_DEV_OFF_MINOR)));
        // The identifier of the implementation is optional here. It is printed when the declared
        // implementation use length has room for a whole regid.
        if (get_le32(ea, EA_DEV_OFF_L_IU) >= UDF_REGID_SIZE)
          udf_dump_regid("\t\t\t\tImplementator",
                         udf_subspan(ea, EA_DEV_OFF_IMPL_USE, UDF_REGID_SIZE),
                         UDF_REGID_IMPLEMENTATION, out);
        break;
      case 2048:
        dump_impl_use_ea(ea, area_kind, out);
        break;
      case 65536:
        udf_output_to(out, 0, UDF_OUT, "%s",
                      "\t\t\tApplication use extended attribute\n");
        // The counterpart of the area check in dump_impl_use_ea: the attribute is printed in
        // either case, with a remark when it lies outside its own group.
        if (area_kind != UDF_REGID_APPLICATION)
          udf_output_to(out, 0, UDF_OUT, "%s",
                        "\t\t\t\t*** application use extended attribute found "
                        "in non application use area ***\n");
        // Application use and implementation use attributes have the same layout up to the
        // identifier, so the EA_IU offsets serve for both.
        udf_output_to(out, 0, UDF_OUT,
                      "\t\t\t\tLength of application use space     %d\n",
                      as_int(get_le32(ea, EA_IU_OFF_L_IU)));
        udf_dump_regid("\t\t\t\tApplication use Id",
                       udf_subspan(ea, EA_IU_OFF_ID, UDF_REGID_SIZE), area_kind,
                       out);
        break;
      default:
        // For a type without a decoder the header values are given, which is enough to find the
        // attribute in the raw bytes.
        udf_output_to(out, 0, UDF_OUT,
                      "\t\t\tUndumped extended attribute type       %d\n",
                      as_int(type));
        udf_output_to(out, 0, UDF_OUT,
                      "\t\t\t\tSubtype                        %d\n", subtype);
        udf_output_to(out, 0, UDF_OUT,
                      "\t\t\t\tLength                         %d\n",
                      as_int(ea_len));
        break;
    }
    // Checked after printing, so an attribute that runs past the area is still shown as far as its
    // bytes go. A length of 0 would leave pos where it is and repeat the same attribute forever.
    if (ea_len == 0 || ea_len > rest.size()) break;
    pos += ea_len;
  }
  udf_output_to(out, 0, UDF_OUT, "\n");
}

// ---------------------------------------------------------------------------
// Virtual allocation table (UDF 2.01 2.2.11 and 1.50 2.2.10)

void udf_dump_vat(const udf_vat& vat, const udf_output_sink* out) {
  // The two forms differ in where the extra data is: the later one starts with a header of its
  // own, the earlier one ends with a regid and has none of the fields printed in the first branch.
  udf_output_to(out, 0, UDF_OUT, "\tVAT table: %s UDF 2.00 format\n",
                vat.has_header ? "post" : "pre");
  if (vat.has_header) {
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tHeader length                        %d\n", vat.l_hd);
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tImplementation use length            %d\n", vat.l_iu);
    // The VAT header has no charspec field, so CS0 is supplied for its volume identifier.
    udf_dump_dstring("\t\tLogical volume id                   ", vat.lv_id,
                     cs0_charspec(), out);
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tNumber of files                      %d\n",
                  as_int(vat.num_files));
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tNumber of directories                %d\n",
                  as_int(vat.num_dirs));
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tMinimum readversion                  UDFv %x\n",
                  vat.min_udf_read);
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tMinimum writeversion                 UDFv %x\n",
                  vat.min_udf_write);
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tMaximum writeversion                 UDFv %x\n",
                  vat.max_udf_write);
    // The implementation use bytes are announced but not decoded, and just when there are some.
    if (vat.l_iu)
      udf_output_to(out, 0, UDF_OUT, "%s",
                    "\t\t<undumped implementation use area>");
  } else {
    udf_dump_regid("\t\tIdentifier id (can be wrong)        ", vat.trailer_id,
                   UDF_REGID_NAME_ONLY, out);
  }
  // A reserved value stands for "no previous VAT"; it must be caught here or it would be printed
  // as an offset.
  if (vat.prev_vat == UDF_VAT_NO_PREVIOUS)
    udf_output_to(out, 0, UDF_OUT, "%s", "\t\tNo previous VAT recorded\n");
  else
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tPrevious VAT recorded at offset      %d\n",
                  as_int(vat.prev_vat));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tNumber of VAT entries                %d\n",
                as_int(vat.num_entries));
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tVAT dump :");
  for (uint32_t i = 0; i < vat.num_entries; i++) {
    // Starts a new line before entries 0, 4, 8 and so on. As the break comes before the entry, the
    // heading line stays free and no blank line is left at the end.
    if (i % 4 == 0) udf_output_to(out, 0, UDF_OUT, "%s", "\n\t");
    // The left number is the index, which is the virtual block address, and the right one is the
    // entry stored for it: entry 3 with value 0x120 prints as [0x00000003 -> 0x00000120].
    udf_output_to(out, 0, UDF_OUT, "[0x%08x -> 0x%08x] ", i,
                  udf_vat_entry(vat, i));
  }
  udf_output_to(out, 0, UDF_OUT, "\n");
}

// ---------------------------------------------------------------------------
// Descriptor bodies

namespace {

// PVD, IUVD, PD, LVD and USD keep this number at the same offset, so one printer serves the five
// of them. It must not be used for an anchor, whose extents start there.
void dump_vds_number(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "\t\t\tVolume descriptor sequence number %d\n",
                as_int(get_le32(d, VDS_OFF_VDS_NUM)));
}

// "at LOCATION for LENGTH bytes" of an extent_ad at `off`.
void dump_extent(const char* fmt, bytes d, size_t off,
                 const udf_output_sink* out) {
  // `fmt` must hold two int conversions, the location first and then the length. On the medium an
  // extent_ad has them the other way round.
  udf_output_to(out, 0, UDF_OUT, fmt,
                as_int(get_le32(d, off + EXTENT_AD_OFF_LOC)),
                as_int(get_le32(d, off + EXTENT_AD_OFF_LEN)));
}

// Short name for udf_subspan. The body printers below cut their fields with it or its two
// fixed-size variants, and read numbers by offset from the start of the descriptor, tag included.
bytes field(bytes d, size_t off, size_t len) {
  return udf_subspan(d, off, len);
}
bytes regid_at(bytes d, size_t off) { return field(d, off, UDF_REGID_SIZE); }
bytes charspec_at(bytes d, size_t off) {
  return field(d, off, UDF_CHARSPEC_SIZE);
}

// Shows where the two copies of the volume descriptor sequence lie. The anchor itself holds
// nothing else that is printed.
void dump_anchor(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tAnchor\n");
  dump_extent("\t\t\tMain    volume descriptor set at %d for %d bytes\n", d,
              AVDP_OFF_MAIN_VDS, out);
  dump_extent("\t\t\tReserve volume descriptor set at %d for %d bytes\n", d,
              AVDP_OFF_RESERVE_VDS, out);
}

void dump_pvd(bytes d, const udf_output_sink* out) {
  // One charspec serves both the volume and the volume set identifier. The descriptor's second
  // one, for explanatory text, is not needed since no such text is shown.
  bytes cs = charspec_at(d, PVD_OFF_DESC_CHARSET);
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tPrimary volume descriptor\n");
  dump_vds_number(d, out);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tPrimary volume descriptor number  %d\n",
                as_int(get_le32(d, PVD_OFF_PVD_NUM)));
  udf_dump_dstring("\t\t\tVolume Id     ",
                   field(d, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE), cs, out);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tVolume sequence number            %d\n",
                get_le16(d, PVD_OFF_VOL_SEQ_NUM));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tMaximum volume sequence number    %d\n",
                get_le16(d, PVD_OFF_MAX_VOL_SEQ_NUM));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tInterchange level                 %d\n",
                get_le16(d, PVD_OFF_ICHG_LEVEL));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tMaximum interchange level         %d\n",
                get_le16(d, PVD_OFF_MAX_ICHG_LEVEL));
  udf_dump_dstring("\t\t\tVolume set Id ",
                   field(d, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE), cs, out);
  dump_extent("\t\t\tVolume abstract  at %d for %d bytes\n", d,
              PVD_OFF_VOL_ABSTRACT, out);
  dump_extent("\t\t\tVolume copyright at %d for %d bytes\n", d,
              PVD_OFF_VOL_COPYRIGHT, out);
  udf_dump_regid("\t\t\tApplication   id", regid_at(d, PVD_OFF_APP_ID),
                 UDF_REGID_APPLICATION, out);
  udf_dump_timestamp("\t\t\tTimestamp",
                     field(d, PVD_OFF_REC_TIME, UDF_TIMESTAMP_SIZE), out);
  udf_dump_regid("\t\t\tImplementator id", regid_at(d, PVD_OFF_IMPL_ID),
                 UDF_REGID_IMPLEMENTATION, out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tPrevious volume descriptor sequence locator at sector "
                "%d\n",
                as_int(get_le32(d, PVD_OFF_PREDECESSOR_VDS)));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tFlags %d\n",
                get_le16(d, PVD_OFF_FLAGS));
}

void dump_iuvd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s",
                "\t\tImplementation use volume descriptor\n");
  dump_vds_number(d, out);
  bytes id = regid_at(d, IUVD_OFF_IMPL_ID);
  udf_dump_regid("\t\t\tImplementator identifier", id, UDF_REGID_UDF, out);
  // The implementation use area is laid out as below just for the "LV Info" entity. For another
  // identifier the same bytes mean something else, so the printer ends after the regid.
  if (!udf_regid_is(id, 0, UDF_ID_LV_INFO)) return;
  bytes cs = charspec_at(d, IUVD_OFF_LVI_CHARSET);
  udf_dump_dstring("\t\t\tLogical volume identifier         ",
                   field(d, IUVD_OFF_LV_ID, IUVD_LV_ID_SIZE), cs, out);
  udf_dump_dstring("\t\t\tLV info 1                         ",
                   field(d, IUVD_OFF_LV_INFO1, IUVD_LV_INFO_SIZE), cs, out);
  udf_dump_dstring("\t\t\tLV info 2                         ",
                   field(d, IUVD_OFF_LV_INFO2, IUVD_LV_INFO_SIZE), cs, out);
  udf_dump_dstring("\t\t\tLV info 3                         ",
                   field(d, IUVD_OFF_LV_INFO3, IUVD_LV_INFO_SIZE), cs, out);
  udf_dump_regid("\t\t\tImplementation identifier",
                 regid_at(d, IUVD_OFF_LVI_IMPL_ID), UDF_REGID_IMPLEMENTATION,
                 out);
}

void dump_pd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tPartition descriptor\n");
  dump_vds_number(d, out);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tFlags                             %d\n",
                get_le16(d, PD_OFF_FLAGS));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tPartition number                  %d\n",
                get_le16(d, PD_OFF_PART_NUM));
  // Printed as an application regid, that is with a raw suffix. Whether it names a known file
  // structure is decided further down.
  bytes contents = regid_at(d, PD_OFF_CONTENTS);
  udf_dump_regid("\t\t\tContents", contents, UDF_REGID_APPLICATION, out);
  static const char* const access[5] = {
      "Pseudo overwiteable", "Read only", "Write once",
      "Rewritable (blocked or with erase)", "Overwritable"};
  // The number comes from the medium, so it is compared with the table size before it is used as
  // an index. Types 0 to 4 have names; 5 and above give the fallback text.
  uint32_t at = get_le32(d, PD_OFF_ACCESS_TYPE);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tAccessType                        %s\n",
                at < 5 ? access[at] : "Unknown partion access type");
  udf_output_to(
      out, 0, UDF_OUT, "\t\t\tPartition starts at sector %d for %d sectors\n",
      as_int(get_le32(d, PD_OFF_START)), as_int(get_le32(d, PD_OFF_LENGTH)));
  udf_dump_regid("\t\t\tImplementator id", regid_at(d, PD_OFF_IMPL_ID),
                 UDF_REGID_IMPLEMENTATION, out);
  udf_output_to(out, 0, UDF_OUT, "%s",
                "\t\t\tPartition contents use (file) descriptors:\n");
  // The five space extents exist only when the contents name an NSR file structure. With other
  // contents the area has no known layout, and this includes a descriptor that udf_create_empty_pd
  // made for a version other than 2 or 3.
  if (!udf_pd_contents_is_nsr(d)) {
    udf_output_to(out, 0, UDF_OUT, "%s",
                  "\t\t\t\tWARNING: Unknown or unused contents\n");
    return;
  }
  // One row for each space extent of the partition header. The strings are used as formats and
  // take the block and then the byte count, so a new row must have two int conversions in that
  // order.
  static const struct {
    const char* fmt;
    size_t off;
  } phd[5] = {
      {"\t\t\t\tUnallocated space table       at logic block %d for %d bytes\n",
       PD_OFF_UNALLOC_TABLE},
      {"\t\t\t\tUnallocated space bitmap      at logic block %d for %d bytes\n",
       PD_OFF_UNALLOC_BITMAP},
      {"\t\t\t\tPartition integrety table     at logic block %d for %d bytes\n",
       PD_OFF_INTEGRITY_TABLE},
      {"\t\t\t\tReusable (freed) space table  at logic block %d for %d bytes\n",
       PD_OFF_FREED_TABLE},
      {"\t\t\t\tReusable (freed) space bitmap at logic block %d for %d bytes\n",
       PD_OFF_FREED_BITMAP},
  };
  // Each offset names a short_ad, so position and length are found at the same places within every
  // row's extent. Extents that are not recorded show as block 0 with 0 bytes.
  for (const auto& e : phd)
    udf_output_to(out, 0, UDF_OUT, e.fmt,
                  as_int(get_le32(d, e.off + SHORT_AD_OFF_POS)),
                  as_int(get_le32(d, e.off + SHORT_AD_OFF_LEN)));
}

// One partition map of an LVD, number `map.index`.
void dump_part_map(const udf_pmap& map, uint32_t lb_size,
                   const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "\t\t\t\tPartion map type %d length %d \n",
                map.type, map.length);
  udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\tLogical %d maps to ",
                as_int(map.index));
  // A type 1 map is complete with its volume and partition number, so its line ends here. Type 2
  // maps go on with an identifier that tells what kind of mapping they describe.
  if (map.type == UDF_PMAP_TYPE1) {
    udf_output_to(out, 0, UDF_OUT,
                  "partition %d on volume seq. number %d directly\n",
                  map.part_num, map.vol_seq_num);
    return;
  }
  if (map.type != UDF_PMAP_TYPE2) return;
  udf_output_to(out, 0, UDF_OUT,
                "partition %d on volume seq. number %d using\n", map.part_num,
                map.vol_seq_num);
  udf_dump_regid("\t\t\t\t\tmapping type",
                 regid_at(map.bytes, PMAP2_OFF_TYPE_ID), UDF_REGID_UDF, out);
  // Type 2 maps share one type number and are told apart by their identifier. The metadata and
  // sparable layouts put different fields at the same place, so the identifier has to be known
  // before more is read.
  if (udf_regid_is(map.bytes, PMAP2_OFF_TYPE_ID, UDF_ID_METADATA_PART)) {
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tMetadata file at block        %u\n",
                 get_le32(map.bytes, MPMAP_OFF_META_FILE_LOC));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tMetadata mirror file at block %u\n",
                 get_le32(map.bytes, MPMAP_OFF_META_MIRROR_LOC));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tMetadata bitmap file at block %u\n",
                 get_le32(map.bytes, MPMAP_OFF_META_BITMAP_LOC));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tAllocation unit               %u blocks\n",
                 get_le32(map.bytes, MPMAP_OFF_ALLOC_UNIT));
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tAlignment unit                %u blocks\n",
                 get_le16(map.bytes, MPMAP_OFF_ALIGN_UNIT));
    // Bit 0 of the flags tells whether the metadata is written twice; the other bits are not
    // looked at.
    udf_output_to(out, 0, UDF_OUT, "\t\t\t\t\t\tDuplicate metadata            %s\n",
                 (get_u8(map.bytes, MPMAP_OFF_FLAGS) & 1) ? "yes" : "no");
    return;
  }
  // Type 2 maps of another kind, a virtual partition for example, are finished once their
  // identifier is printed.
  if (!udf_regid_is(map.bytes, PMAP2_OFF_TYPE_ID, UDF_ID_SPARABLE_PART)) return;
  uint16_t packet = udf_spmap_packet_len(map);
  uint8_t ntables = get_u8(map.bytes, SPMAP_OFF_NUM_TABLES);
  // The packet length is stored as a block count, and the logical block size from the LVD turns it
  // into bytes: 32 blocks of 2048 bytes give 65536. That is why lb_size is passed in.
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\t\t\t\tPacket length                %d sectors (%d "
                "bytes)\n",
                packet, as_int(packet * lb_size));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\t\t\t\tNumber of sparing tables     %d\n", ntables);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\t\t\t\tSize of each sparing table   %d\n",
                as_int(udf_spmap_table_size(map)));
  // Leaves before the heading, which would otherwise stand without a list.
  if (ntables == 0) return;
  // Only the locations that lie inside the map, whatever the count says.
  udf_output_to(out, 0, UDF_OUT, "%s",
                "\t\t\t\t\t\tSparing tables at sectors    ");
  for (uint32_t loc : udf_spmap_table_locs(map))
    udf_output_to(out, 0, UDF_OUT, "%d ", as_int(loc));
  udf_output_to(out, 0, UDF_OUT, "\n");
}

void dump_lvd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tLogical volume descriptor\n");
  dump_vds_number(d, out);
  udf_dump_dstring("\t\t\tLogical volume id                ",
                   field(d, LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                   charspec_at(d, LVD_OFF_DESC_CHARSET), out);
  // Kept in a variable because the sparable map printer needs it at the end, besides being printed
  // here.
  uint32_t lb_size = get_le32(d, LVD_OFF_LB_SIZE);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tLogical block size                %d\n",
                as_int(lb_size));
  udf_dump_regid("\t\t\tDomainId", regid_at(d, LVD_OFF_DOMAIN_ID),
                 UDF_REGID_DOMAIN, out);
  // The LVD records the place of the file set descriptor as a long_ad. In a descriptor fresh from
  // udf_create_empty_lvd it is still zero.
  udf_dump_long_ad("\t\t\tFileset descriptor at",
                   field(d, LVD_OFF_FSD_LOC, UDF_LONG_AD_SIZE), out);
  // Table length and map count are printed as recorded. The list further down comes from
  // udf_lvd_partition_maps, so it can be shorter than this count when the table is cut off or
  // damaged.
  udf_output_to(out, 0, UDF_OUT, "\t\t\tMap table length                  %d\n",
                as_int(get_le32(d, LVD_OFF_MAP_TABLE_LEN)));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tNumber of part maps               %d\n",
                as_int(get_le32(d, LVD_OFF_NUM_PART_MAPS)));
  udf_dump_regid("\t\t\tImplementation id", regid_at(d, LVD_OFF_IMPL_ID),
                 UDF_REGID_IMPLEMENTATION, out);
  dump_extent("\t\t\tIntegrety sequence at %d for %d bytes\n", d,
              LVD_OFF_INTEGRITY_SEQ, out);
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tPartion maps follow\n");
  // The maps that lie inside the map table as far as it was read.
  for (const udf_pmap& map : udf_lvd_partition_maps(d))
    dump_part_map(map, lb_size, out);
}

void dump_usd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tUnallocated space descriptor\n");
  dump_vds_number(d, out);
  uint32_t n = get_le32(d, USD_OFF_NUM_ADS);
  udf_output_to(out, 0, UDF_OUT, "\t\t\tNumber of free space slots        %d\n",
                as_int(n));
  // Nothing to list, as in a descriptor fresh from udf_create_empty_usd; the heading is left out
  // too.
  if (n == 0) return;
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tFree space at : ");
  for (const udf_extent_ad& e : udf_usd_extents(d))
    udf_output_to(out, 0, UDF_OUT, "[%d %d] ", as_int(e.loc),
                  as_int(e.loc + e.len));
  udf_output_to(out, 0, UDF_OUT, "\n");
}

void dump_lvid(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s",
                "\t\tLogical volume integrity descriptor\n");
  udf_dump_timestamp("\t\t\tTimestamp                           ",
                     field(d, LVID_OFF_REC_TIME, UDF_TIMESTAMP_SIZE), out);
  // Zero means open, that is the volume was not closed after its last use; other values are shown
  // as closed.
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tIntegrity type                       %s\n",
                get_le32(d, LVID_OFF_INTEGRITY_TYPE) ? "closed" : "open");
  dump_extent("\t\t\tNext integrety sequence at %d for %d bytes\n", d,
              LVID_OFF_NEXT_EXTENT, out);
  // The identifier has 64 bits and just the low 32 are shown, so 0x100000010 prints as 16.
  udf_output_to(
      out, 0, UDF_OUT, "\t\t\tNext free unique file ID             %d\n",
      as_int(static_cast<uint32_t>(get_le64(d, LVID_OFF_NEXT_UNIQUE_ID))));
  uint32_t l_iu = udf_lvid_l_iu(d);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tLength of implementation use area    %d bytes\n",
                as_int(l_iu));
  // This count is the recorded one. The loop below runs over udf_lvid_parts_present instead, so a
  // count larger than the descriptor can hold does not lead to reads past its end.
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tNumber of partitions                 %d\n",
                as_int(udf_lvid_num_parts(d)));
  // Only the table entries that lie inside the descriptor.
  uint32_t parts = udf_lvid_parts_present(d);
  for (uint32_t i = 0; i < parts; i++)
    udf_output_to(out, 0, UDF_OUT,
                  "\t\t\tPartition %d : %d blocks free space out of %d "
                  "blocks\n",
                  as_int(i), as_int(udf_lvid_free_space(d, i)),
                  as_int(udf_lvid_size(d, i)));
  // The implementation use area lies behind two tables with one entry per partition, so its place
  // depends on the partition count. The LVIU offsets below count from the start of this area and
  // not from the descriptor.
  bytes iu = udf_lvid_impl_use(d);
  udf_dump_regid("\t\t\tImplemenator Id", regid_at(iu, LVIU_OFF_IMPL_ID),
                 UDF_REGID_IMPLEMENTATION, out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tNumber of files                      %d\n",
                as_int(get_le32(iu, LVIU_OFF_NUM_FILES)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tNumber of directories                %d\n",
                as_int(get_le32(iu, LVIU_OFF_NUM_DIRS)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tMinimum readversion                  UDFv %x\n",
                get_le16(iu, LVIU_OFF_MIN_UDF_READ));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tMinimum writeversion                 UDFv %x\n",
                get_le16(iu, LVIU_OFF_MIN_UDF_WRITE));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tMaximum writeversion                 UDFv %x\n",
                get_le16(iu, LVIU_OFF_MAX_UDF_WRITE));
  // The fields printed above take 46 bytes: a regid of 32, two 32-bit counts and three 16-bit
  // revisions. With a recorded length of 60 the note speaks of the 14 bytes that follow them.
  if (l_iu != LVIU_SIZE)
    udf_output_to(out, 0, UDF_OUT,
                  "\t\t\t<%d bytes of undumped extra implementation use area>",
                  as_int(l_iu - static_cast<uint32_t>(LVIU_SIZE)));
  udf_output_to(out, 0, UDF_OUT, "\n");
}

void dump_fsd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tFileset descriptor\n");
  udf_dump_timestamp("\t\t\tTimestamp                         ",
                     field(d, FSD_OFF_REC_TIME, UDF_TIMESTAMP_SIZE), out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tInterchange level                  %d\n",
                get_le16(d, FSD_OFF_ICHG_LEVEL));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tMax interchange level              %d\n",
                get_le16(d, FSD_OFF_MAX_ICHG_LEVEL));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tCharset lists                      %d\n",
                as_int(get_le32(d, FSD_OFF_CHARSET_LIST)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tMax charset lists                  %d\n",
                as_int(get_le32(d, FSD_OFF_MAX_CHARSET_LIST)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tFileset number                     %d\n",
                as_int(get_le32(d, FSD_OFF_FILESET_NUM)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tFileset descriptor number          %d\n",
                as_int(get_le32(d, FSD_OFF_FILESET_DESC_NUM)));
  udf_dump_dstring("\t\t\tLogical volume id                 ",
                   field(d, FSD_OFF_LV_ID, FSD_LV_ID_SIZE),
                   charspec_at(d, FSD_OFF_LVID_CHARSET), out);
  bytes cs = charspec_at(d, FSD_OFF_FILESET_CHARSET);
  udf_dump_dstring("\t\t\tFileset id                        ",
                   field(d, FSD_OFF_FILESET_ID, FSD_FILESET_ID_SIZE), cs, out);
  udf_dump_dstring("\t\t\tCopyright file id                 ",
                   field(d, FSD_OFF_COPYRIGHT_ID, FSD_FILESET_ID_SIZE), cs,
                   out);
  udf_dump_dstring("\t\t\tAbstract file id                  ",
                   field(d, FSD_OFF_ABSTRACT_ID, FSD_FILESET_ID_SIZE), cs, out);
  udf_dump_regid("\t\t\tDomainId", regid_at(d, FSD_OFF_DOMAIN_ID),
                 UDF_REGID_DOMAIN, out);
  // These three are zero in a descriptor fresh from udf_create_empty_fsd and then print as sector
  // 0 for 0 bytes.
  udf_dump_long_ad("\t\t\tRootdir ICB found       ",
                   field(d, FSD_OFF_ROOT_ICB, UDF_LONG_AD_SIZE), out);
  udf_dump_long_ad("\t\t\tNext extend for fileset ",
                   field(d, FSD_OFF_NEXT_EXTENT, UDF_LONG_AD_SIZE), out);
  udf_dump_long_ad("\t\t\tStreamdir ICB found     ",
                   field(d, FSD_OFF_STREAMDIR_ICB, UDF_LONG_AD_SIZE), out);
}

void dump_fid(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\tFile id entry\n");
  udf_output_to(out, 0, UDF_OUT,
                "\t\tFile version number                  %d\n",
                get_le16(d, FID_OFF_FILE_VERSION));
  // One bit for each property, and several can be set together: 0x0A prints "parent(..) directory
  // ". The value itself is printed first, so bits without a name here can still be seen.
  uint8_t fc = get_u8(d, FID_OFF_CHARACTERISTICS);
  udf_output_to(out, 0, UDF_OUT, "\t\tFile characteristics %d :\t", fc);
  if (fc & 0x01) udf_output_to(out, 0, UDF_OUT, "%s", "hidden ");
  if (fc & 0x04) udf_output_to(out, 0, UDF_OUT, "%s", "deleted ");
  if (fc & 0x08) udf_output_to(out, 0, UDF_OUT, "%s", "parent(..) ");
  if (fc & 0x02) udf_output_to(out, 0, UDF_OUT, "%s", "directory ");
  if (fc & 0x10) udf_output_to(out, 0, UDF_OUT, "%s", "METADATA ");
  udf_output_to(out, 0, UDF_OUT, "\n");
  udf_dump_long_ad("\t\tFile ICB", field(d, FID_OFF_ICB, UDF_LONG_AD_SIZE),
                   out);
  // Both lengths are recorded values and are used for printing and for the checks below. The areas
  // themselves are fetched through udf_fid_impl_use and udf_fid_name.
  uint8_t l_fi = get_u8(d, FID_OFF_L_FI);
  uint16_t l_iu = get_le16(d, FID_OFF_L_IU);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tLength of file identifier area       %d\n", l_fi);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tOSTA UDF Unique ID                   %d\n",
                as_int(get_le32(d, FID_OFF_ICB_IMP_UNIQUE)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tOSTA UDF fileflags                   %d\n",
                get_le16(d, FID_OFF_ICB_IMP_FLAGS));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tImplementation use length            %d\n", l_iu);
  if (l_iu != 0) {
    // An implementation use area, when there is one, begins with the regid of the system that
    // wrote it. One that is too short for this is reported and not decoded, and the rest of the
    // entry is still printed.
    if (l_iu < FID_MIN_IMPL_USE)
      udf_output_to(out, 0, UDF_OUT, "%s",
                    "\t\t\tBROKEN fid, expected at least enough space for "
                    "implementation regid\n");
    else
      udf_dump_regid("\t\t\tModified by", regid_at(udf_fid_impl_use(d), 0),
                     UDF_REGID_IMPLEMENTATION, out);
  }
  // The entry for the parent directory carries no name, so the printer stops before it would show
  // an empty one.
  if (fc & 0x08) {
    udf_output_to(out, 0, UDF_OUT, "%s", "\t\tParent directory ..\n");
    return;
  }
  // The name as far as the FID holds it, whatever L_IU and L_FI claim.
  udf_dump_dstring("\t\tFilename", udf_fid_name(d), cs0_charspec(), out);
}

void dump_ie(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\tIndirect (ICB) entry\n");
  // The ICB tag follows the descriptor tag directly, so it is cut out at the tag's size.
  udf_dump_icb_tag(field(d, UDF_TAG_SIZE, UDF_ICB_TAG_SIZE), out);
  udf_dump_long_ad("\t\tPointing at",
                   field(d, IE_OFF_INDIRECT_ICB, UDF_LONG_AD_SIZE), out);
  udf_output_to(out, 0, UDF_OUT, "\n");
}

// File entry and extended file entry: one printer over the two layouts.
void dump_fe(bytes d, const udf_output_sink* out) {
  // The two layouts agree up to the record length, which is why the FE_OFF offsets serve for both
  // until then; behind that point fields are found through `l`. The function must be given a file
  // entry or extended file entry, and udf_dump_descriptor calls it for those two tags alone.
  const udf_fentry_layout* l = udf_fentry_layout_of(d);
  // Object size, creation time and stream directory exist in the extended layout alone. Their
  // offsets in `l` are therefore used under this flag and nowhere else.
  bool efe = l->tag_id == TAGID_EFE;
  udf_output_to(out, 0, UDF_OUT, "%s",
                efe ? "\tExtended file entry\n" : "\tFile entry\n");
  udf_dump_icb_tag(field(d, ICB_TAG_OFF, UDF_ICB_TAG_SIZE), out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tUid                                         %d\n",
                as_int(get_le32(d, FE_OFF_UID)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tGid                                         %d\n",
                as_int(get_le32(d, FE_OFF_GID)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tPermissions                                 %x\n",
                get_le32(d, FE_OFF_PERM));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tLink count                                  %d\n",
                get_le16(d, FE_OFF_LINK_COUNT));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tRecord format                               %d\n",
                get_u8(d, FE_OFF_REC_FORMAT));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tRecord display attributes                   %d\n",
                get_u8(d, FE_OFF_REC_DISPLAY_ATTR));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tRecord length                               %d\n",
                as_int(get_le32(d, FE_OFF_REC_LEN)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tInformation length                          %llu\n",
                static_cast<unsigned long long>(get_le64(d, l->info_len)));
  if (efe)
    udf_output_to(out, 0, UDF_OUT,
                  "\t\tObject size                                 %llu\n",
                  static_cast<unsigned long long>(get_le64(d, l->object_size)));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tLogical blocks recorded                     %llu\n",
                static_cast<unsigned long long>(get_le64(d, l->lbs_recorded)));
  auto ts = [&](size_t off) { return field(d, off, UDF_TIMESTAMP_SIZE); };
  udf_dump_timestamp("\t\tAccess time                                ",
                     ts(l->atime), out);
  udf_dump_timestamp("\t\tModification time                          ",
                     ts(l->mtime), out);
  if (efe)
    udf_dump_timestamp("\t\tCreation time                              ",
                       ts(l->ctime), out);
  udf_dump_timestamp("\t\tAttribute time                             ",
                     ts(l->attrtime), out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tCheckpoint                                  %d\n",
                as_int(get_le32(d, l->checkpoint)));
  udf_dump_long_ad("\t\tExtended attributes ICB at",
                   field(d, l->ea_icb, UDF_LONG_AD_SIZE), out);
  if (efe)
    udf_dump_long_ad("\t\tStreamdir ICB at",
                     field(d, l->streamdir_icb, UDF_LONG_AD_SIZE), out);
  udf_dump_regid("\t\tImplementation", regid_at(d, l->impl_id),
                 UDF_REGID_IMPLEMENTATION, out);
  // Shows the low 32 bits of a 64-bit number, in the same way as the next free identifier in
  // dump_lvid, so the two can be compared.
  udf_output_to(out, 0, UDF_OUT,
                "\t\tUniqueID                                    %d\n",
                as_int(static_cast<uint32_t>(get_le64(d, l->unique_id))));
  // These are the recorded lengths. They are printed so that a difference from the bytes really
  // present can be noticed, but the areas below are not sized by them.
  uint32_t l_ea = udf_fentry_l_ea(d);
  uint32_t l_ad = udf_fentry_l_ad(d);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tLength of extended attribute area           %d\n",
                as_int(l_ea));
  udf_output_to(out, 0, UDF_OUT,
                "\t\tLength of allocation descriptors            %d\n",
                as_int(l_ad));
  // Both areas come clipped to the bytes that were read.
  bytes ea = udf_fentry_ea(d);
  // The clipped size is passed, not l_ea, so the length in the attribute dump tells how many bytes
  // were available.
  if (l_ea != 0) udf_dump_ea_header(ea, ea.size(), out);
  // Besides the area inside the entry, attributes can be kept in a file of their own. A nonzero
  // length here shows that there is one; it is mentioned but not read.
  uint32_t ea_icb_len = get_le32(d, l->ea_icb + LONG_AD_OFF_LEN);
  if (ea_icb_len)
    udf_output_to(out, 0, UDF_OUT,
                  "\t\t<Undumped %d bytes of extended attributes descriptor\n",
                  as_int(ea_icb_len));
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tAllocation descriptors : \n");
  // The ICB flags tell how this area is to be read. For a small file whose data is held in the
  // entry, these bytes are the contents of the file, and udf_dump_alloc_descs shows them as one
  // blob.
  bytes ads = udf_fentry_ads(d);
  udf_dump_alloc_descs(udf_icb_alloc_type(udf_get_icb_tag(d).flags), ads,
                       ads.size(), out);
}

void dump_use(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\tSpace entry table\n");
  udf_dump_icb_tag(field(d, ICB_TAG_OFF, UDF_ICB_TAG_SIZE), out);
  udf_output_to(out, 0, UDF_OUT,
                "\t\tSize in bytes                               %d\n",
                as_int(udf_use_l_ad(d)));
  int type = udf_icb_alloc_type(udf_get_icb_tag(d).flags);
  // Free space can be described by short or long descriptors alone. Another type gives the cursor
  // nothing to walk, so the printer warns and ends.
  if (type != UDF_ICB_SHORT_ALLOC && type != UDF_ICB_LONG_ALLOC) {
    udf_output_to(out, 0, UDF_OUT, "%s",
                  "\t\t\tWARNING : an internal alloc in a space entry?\n");
    return;
  }
  udf_ad_cursor cur;
  udf_ad_cursor_init(&cur, udf_use_ads(d), type, 0);
  udf_ad ad;
  // The cursor steps by the descriptor size that belongs to `type` and returns something other
  // than 0 when the list is at its end, so no count is needed.
  while (udf_ad_next(&cur, &ad) == 0) {
    // The length as recorded with only its top bit cleared.
    uint32_t len = udf_ad_length_word(ad) & 0x7FFFFFFF;
    if (type == UDF_ICB_SHORT_ALLOC)
      udf_output_to(out, 0, UDF_OUT, "[at sec %u for %d bytes] ", ad.lb_num,
                    as_int(len));
    else
      udf_output_to(out, 0, UDF_OUT,
                    "[at sec %u for %d bytes at partition %d] ", ad.lb_num,
                    as_int(len), ad.part);
  }
}

void dump_sbd(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tSpace bitmap\n");
  uint32_t nbits = udf_sbd_num_bits(d);
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tNumber of bits                      %d\n",
                as_int(nbits));
  udf_output_to(out, 0, UDF_OUT,
                "\t\t\tNumber of bytes                     %d\n",
                as_int(udf_sbd_num_bytes(d)));
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tMarked parts at :\n");
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\t\t");
  // Only the bits of the bitmap as far as it was read.
  bytes bitmap = udf_sbd_bitmap(d);
  // The header may announce more bits than were read, and the last byte may have more bits than
  // the header counts, so the smaller number wins. 20 bits with 2 bytes present stop at 16; 20
  // bits with 3 bytes stop at 20. The product is taken in 64 bits.
  uint64_t bits = std::min<uint64_t>(nbits, 8ull * bitmap.size());
  uint64_t runs_before_end = 0;
  // Joins neighbouring set bits into runs. The loop head has no increment because both paths move
  // b themselves. With bits 3, 4, 5 and 9 set out of 16, the output is 3 - 5 and then 9 - 9.
  for (uint64_t b = 0; b < bits;) {
    if (!udf_bitmap_is_set(bitmap, b)) {
      b++;
      continue;
    }
    uint64_t first = b;
    while (b < bits && udf_bitmap_is_set(bitmap, b)) b++;
    // b stands on the first bit after the run, so the run's last bit is one before it and the
    // printed range includes both ends.
    uint64_t last = b - 1;
    udf_output_to(out, 0, UDF_OUT, "[%08d - %08d]",
                  as_int(static_cast<uint32_t>(first)),
                  as_int(static_cast<uint32_t>(last)));
    // A separator is written when bits remain after the run, and every fourth one is a line break.
    // A run that reaches the last bit has nothing after it. A bitmap fresh from
    // udf_create_empty_space_bitmap has no set bits and prints no runs.
    if (last + 1 < bits) {
      runs_before_end++;
      udf_output_to(out, 0, UDF_OUT, "%s",
                    runs_before_end % 4 == 0 ? "\n\t\t\t\t" : "    ");
    }
  }
}

void dump_sparing_table(bytes d, const udf_output_sink* out) {
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tSparing table descriptor\n");
  udf_dump_regid("\t\t\tSparing table Id ", regid_at(d, SPT_OFF_SPARING_ID),
                 UDF_REGID_UDF, out);
  // The recorded number of entries; the loop below uses udf_spt_num_entries, so the two can differ
  // for a table that was cut off.
  udf_output_to(out, 0, UDF_OUT, "\t\t\tRelocation table entries          %d\n",
                get_le16(d, SPT_OFF_RT_LEN));
  udf_output_to(out, 0, UDF_OUT, "\t\t\tSequence number                   %d\n",
                as_int(get_le32(d, SPT_OFF_SEQ_NUM)));
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tMappings :");
  // Only the entries that lie inside the descriptor.
  uint32_t n = udf_spt_num_entries(d);
  for (uint32_t i = 0; i < n; i++) {
    if (i % 4 == 0) udf_output_to(out, 0, UDF_OUT, "%s", "\n\t\t\t\t");
    udf_sparing_entry e = udf_spt_entry(d, i);
    // Shows for one packet the original address and the address that replaces it, both in hex.
    udf_output_to(out, 0, UDF_OUT, "[%08x -> %08x]   ", e.orig, e.mapped);
  }
  udf_output_to(out, 0, UDF_OUT, "\n");
}

}  // namespace

void udf_dump_descriptor(bytes d, const udf_output_sink* out) {
  // Entry point for one descriptor of unknown kind: it reads the tag, checks it and passes the
  // whole span on to the printer for its identifier. The printers therefore use offsets that count
  // from the tag.
  uint16_t id = udf_tag_id(d);
  // Identifier and version both zero is taken for a blank sector. It gives no output, not even the
  // closing newline, so dumping an unused area stays quiet.
  if (id == 0 && udf_tag_version(d) == 0) return;
  // Printed before the checksum test on purpose of use: with a damaged tag these numbers are the
  // one thing that is shown.
  udf_output_to(out, 0, UDF_OUT,
                "\tTAG: descriptor %d, serial_num %d at sector %d, crc length "
                "%d bytes\n",
                id, udf_tag_serial(d), as_int(udf_tag_loc(d)),
                udf_tag_crc_len(d));
  // With a wrong tag checksum the identifier may be wrong too, so no printer is chosen. The CRC
  // over the body is not tested here; a body can be damaged although its tag is in order, and the
  // printers have to cope with that.
  if (udf_check_tag_checksum(d) != 0) {
    udf_output_to(out, 0, UDF_OUT, "%s", "\tBAD TAG\n");
    return;
  }
  switch (id) {
    case TAGID_SPARING_TABLE:
      dump_sparing_table(d, out);
      break;
    case TAGID_PVD:
      dump_pvd(d, out);
      break;
    case TAGID_AVDP:
      dump_anchor(d, out);
      break;
    case TAGID_IUVD:
      dump_iuvd(d, out);
      break;
    case TAGID_PD:
      dump_pd(d, out);
      break;
    case TAGID_LVD:
      dump_lvd(d, out);
      break;
    case TAGID_USD:
      dump_usd(d, out);
      break;
    case TAGID_TD:
      // A terminator has nothing but its tag, so a heading is enough and it needs no printer.
      udf_output_to(out, 0, UDF_OUT, "%s", "\t\tTerminating descriptor\n");
      break;
    case TAGID_LVID:
      dump_lvid(d, out);
      break;
    case TAGID_FSD:
      dump_fsd(d, out);
      break;
    case TAGID_FID:
      dump_fid(d, out);
      break;
    case TAGID_IE:
      dump_ie(d, out);
      break;
    case TAGID_FE:
      dump_fe(d, out);
      break;
    case TAGID_EAHD:
      // An attribute header met on its own is dumped with just its fixed size, because the length
      // of the attributes behind it is recorded in the file entry and not in the header. No
      // attributes are walked in this case.
      udf_dump_ea_header(d, EAHD_SIZE, out);
      break;
    case TAGID_USE:
      dump_use(d, out);
      break;
    case TAGID_SBD:
      dump_sbd(d, out);
      break;
    case TAGID_EFE:
      dump_fe(d, out);
      break;
    case TAGID_VDP:
    case TAGID_AED:
    case TAGID_PIE:
      // These kinds are known but have no printer. The message goes out as UDF_ERR, unlike the
      // rest of the dump, which is UDF_OUT.
      udf_output_to(out, 0, UDF_ERR, "%s", "\t\t(unimplemented dump)\n");
      break;
    default:
      break;
  }
  // Closes the dump of a descriptor with a newline. For an identifier without a case above, the
  // tag line and this newline are the whole output.
  udf_output_to(out, 0, UDF_OUT, "\n");
}
