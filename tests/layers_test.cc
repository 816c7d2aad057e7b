// The layer rule as the build holds to it: with the include path its own
// library is built with, a layer sees the headers of its own folder and
// of the folders below it (a header of its own, which includes the lower
// ones it needs, compiles), and a header of the layer above does not
// compile.  A build change that gave a layer more of the tree (the source
// root on its include path, say) would let upward includes through
// silently; this catches it.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "support/image_tools.h"

namespace {

struct Layer {
  const char* name;
  const char* include_path;  // the library's include directories, ':'-joined
  const char* own;           // a header of the layer
  const char* above;         // a header of the layer above it
};

const Layer kLayers[] = {
    {"platform", UDF_LAYER_INCLUDES_udf_platform, "platform/uscsi.h",
     "udf/ondisc/udf_tag.h"},
    {"ondisc", UDF_LAYER_INCLUDES_udf_ondisc, "udf/ondisc/udf_dump.h",
     "udf/disc/udf_disc.h"},
    {"disc", UDF_LAYER_INCLUDES_udf_disc, "udf/disc/udf_session_cache.h",
     "udf/cache/udf_bufcache.h"},
    {"cache", UDF_LAYER_INCLUDES_udf_cache, "udf/cache/udf_writeback.h",
     "udf/volume/udf_volume.h"},
    {"volume", UDF_LAYER_INCLUDES_udf_volume, "udf/volume/udf_logvol_io.h",
     "udf/file/udf_node.h"},
    {"file", UDF_LAYER_INCLUDES_udf_file, "udf/file/udf_dir_modify.h",
     "udf/mount/udf_sync.h"},
    {"mount", UDF_LAYER_INCLUDES_udf_mount, "udf/mount/udf_mountdisc.h",
     "mekstow/udf_format.h"},
};

// Compiles a unit that includes `header` with the include path `dirs`;
// returns the compiler's status, its messages in *output.
int compile_include(const std::string& dirs, const std::string& header,
                    std::string* output) {
  std::ostringstream cmd;
  cmd << "printf '#include \"%s\"\\n' " << image_shell_quote(header) << " | "
      << image_shell_quote(UDF_TEST_CXX) << " -std=c++20 -fsyntax-only";
  std::istringstream path(dirs);
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty()) cmd << " -I" << image_shell_quote(dir);
  cmd << " -x c++ -";
  return image_run_command(cmd.str(), output);
}

void PrintTo(const Layer& layer, std::ostream* os) { *os << layer.name; }

class LayerRuleTest : public testing::TestWithParam<Layer> {};

TEST_P(LayerRuleTest, OwnHeadersCompileAndThoseAboveAreNotFound) {
  const Layer& layer = GetParam();
  std::string output;
  EXPECT_EQ(compile_include(layer.include_path, layer.own, &output), 0)
      << output;
  EXPECT_NE(compile_include(layer.include_path, layer.above, &output), 0)
      << layer.name << " sees " << layer.above;
  EXPECT_NE(output.find(layer.above), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Layers, LayerRuleTest, testing::ValuesIn(kLayers),
                         [](const testing::TestParamInfo<Layer>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
