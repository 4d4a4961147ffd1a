#include <gtest/gtest.h>

#include "harness.h"

namespace {

// A template directory of its own, so that these tests do not depend on the
// look of the shipped assets.
void write_templates(const std::string& dir) {
    write_file(dir + "/header.html", "<html><title>{{TITLE}}</title><body>");
    write_file(dir + "/footer.html", "</body></html>");
    write_file(dir + "/iptv.css", "body{}");
    write_file(dir + "/iptv.js", "function filter(){}");
}

TEST(Server, StartsAndServesOnItsPort) {
    TempDir t;
    write_templates(t.path);
    App app({{"template_dir", t.path}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_EQ(http_get(app.port, "/iptv.css").body, "body{}");
    EXPECT_EQ(http_get(app.port, "/nothing").status, 404);
}

}  // namespace
