// Loading the page frame, the stylesheet and the scripts at start-up, and
// serving them, each test with a template directory of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "harness.h"

namespace {

// The nine bytes of "Not Found" match the Content-Length. Tests compare the complete raw reply
// with this string, so a changed header, or even a changed header order, fails them.
const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
// Pages carry no Content-Length, so the body ends where the connection closes. The tests also use
// this string's size as the offset at which the page body begins.
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Defaults that make a complete template directory, so a test overrides just the part it is about.
// The default header is 16 bytes and the footer 4, figures the load message is checked against.
struct Files {
    std::string header = "<t>{{TITLE}}</t>", footer = "<f/>", css = "c{}";
    std::vector<std::pair<std::string, std::string>> scripts = {
        {"iptv.js", "var i;"}, {"downloads.js", "var d;"}, {"series_show.js", "var s;"}};
};

// Writes only the scripts listed in f.scripts: leaving an entry out is how a test gets a directory
// without that file. Text is written from std::string, so contents may hold NUL bytes or be empty.
void write_templates(const std::string& dir, const Files& f) {
    write_file(dir + "/header.html", f.header);
    write_file(dir + "/footer.html", f.footer);
    write_file(dir + "/iptv.css", f.css);
    for (const auto& [name, text] : f.scripts) write_file(dir + "/" + name, text);
}

// The size check comes first because s.size() - tail.size() is unsigned and would wrap round for a
// page shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Templates, PageFrameAroundTheBody) {
    struct Case {
        const char* what;
        std::string header, footer;
        std::string downloads_start;  // what the downloads page begins with after the head
        std::string index_end;        // what the pages end with
    };
    // Strings with a NUL inside need their explicit length, or the constructor would stop at the
    // NUL and the case would test nothing: 3 + 1 + 3 + 9 = 16 for the header, 4 + 1 + 4 = 9 for
    // the footer. Unknown placeholders such as {{X}} are expected to stay as written, while
    // {{LOGOUT}} becomes empty.
    const Case cases[] = {
        {"title replaced", "<t>{{TITLE}}</t>", "<f/>", "<t>Downloads</t>", "<f/>"},
        {"only the first title replaced", "<t>{{TITLE}}</t><h1>{{TITLE}}</h1>", "<f/>",
         "<t>Downloads</t><h1>{{TITLE}}</h1>", "<f/>"},
        {"no placeholder: header unchanged", "<header>", "<f/>", "<header>", "<f/>"},
        {"no log-out button without a login", "<t>{{TITLE}}</t>{{LOGOUT}}{{X}}", "<f/>", "<t>Downloads</t>{{X}}",
         "<f/>"},
        {"NUL cuts the header", std::string("<a>\0<b>{{TITLE}}", 16), "<f/>", "<a>", "<f/>"},
        {"NUL cuts the footer", "<t>{{TITLE}}</t>", std::string("<f/>\0tail", 9), "<t>Downloads</t>", "<f/>"},
    };
    for (const Case& c : cases) {
        // Templates are read at start-up, so each case needs its own directory and its own
        // program. The directory is declared before the app and therefore outlives it.
        TempDir t;
        Files f;
        f.header = c.header;
        f.footer = c.footer;
        write_templates(t.path, f);
        App app({{"template_dir", t.path}});
        ASSERT_TRUE(app.start()) << c.what << app.stderr_text();
        const std::string page = http_raw(app.port, "GET /downloads HTTP/1.1\r\n\r\n");
        EXPECT_EQ(page.substr(0, kPageHead.size() + c.downloads_start.size()), kPageHead + c.downloads_start)
            << c.what;
        // The script tag stands right before the footer.
        EXPECT_TRUE(ends_with(page, "<script src=\"/downloads.js\"></script>" + c.index_end)) << c.what << page;
        // Only the last case puts this word in a footer, but the check runs for every case, so the
        // downloads page may not contain it even inside a longer word such as "details".
        EXPECT_EQ(page.find("tail"), std::string::npos) << c.what;
        // A page without a script of its own: without an account the category
        // page is the first-run card and asks no provider.
        const std::string index = http_raw(app.port, "GET /series HTTP/1.1\r\n\r\n");
        EXPECT_EQ(index.compare(0, kPageHead.size(), kPageHead), 0) << c.what;
        EXPECT_TRUE(ends_with(index, c.index_end)) << c.what;
        EXPECT_EQ(index.find("<script src="), std::string::npos) << c.what;
    }
}

TEST(Templates, StylesheetAndScriptsAreServedByLength) {
    TempDir t;
    Files f;
    // Unlike the header and footer, these are expected whole, past the NUL: 3 + 1 + 3 = 7 bytes
    // here and 4 + 1 + 4 = 9 for iptv.js. The empty downloads.js must still answer 200.
    f.css = std::string("a{}\0b{}", 7);
    f.scripts = {{"iptv.js", std::string("x=1;\0y=2;", 9)}, {"downloads.js", ""}, {"series_show.js", "s();"}};
    write_templates(t.path, f);
    App app({{"template_dir", t.path}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    // Stops just before the number, so each case adds its own length and body.
    const std::string js = "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: ";
    struct Case {
        const char* target;
        std::string raw;
    };
    // A query string does not affect which file is found, but letter case and a trailing slash do.
    const Case cases[] = {
        {"/iptv.css",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 7\r\nConnection: close\r\n\r\n" + f.css},
        {"/iptv.js?v=3", js + "9\r\nConnection: close\r\n\r\n" + f.scripts[0].second},
        {"/downloads.js", js + "0\r\nConnection: close\r\n\r\n"},
        {"/series_show.js", js + "4\r\nConnection: close\r\n\r\ns();"},
        {"/IPTV.js", k404},
        {"/iptv.js/", k404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http_raw(app.port, std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"), c.raw) << c.target;
    // The header counts 16 bytes with its placeholder still in place, and the stylesheet's 7
    // include the NUL.
    EXPECT_NE(app.stderr_text().find("reelcrate: templates loaded (header=16 footer=4 css=7 bytes)\n"),
              std::string::npos)
        << app.stderr_text();
}

TEST(Templates, EmptyStylesheetIsServedWithLengthZero) {
    TempDir t;
    Files f;
    // An empty file is accepted, whereas an absent stylesheet stops the start.
    f.css = "";
    write_templates(t.path, f);
    App app({{"template_dir", t.path}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_EQ(http_raw(app.port, "GET /iptv.css HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(Templates, MissingScriptIsA404WhileThePageKeepsItsTag) {
    TempDir t;
    Files f;
    // downloads.js is left out, so write_templates never creates it; the start must succeed all
    // the same.
    f.scripts = {{"iptv.js", "var i;"}, {"series_show.js", "var s;"}};
    write_templates(t.path, f);
    App app({{"template_dir", t.path}});
    ASSERT_TRUE(app.start()) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("reelcrate: cannot open " + t.path +
                                     "/downloads.js: No such file or directory\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(http_raw(app.port, "GET /downloads.js HTTP/1.1\r\n\r\n"), k404);
    EXPECT_NE(http_get(app.port, "/downloads").body.find("<script src=\"/downloads.js\"></script>"),
              std::string::npos);
    // One missing script does not keep another from being loaded and served.
    EXPECT_EQ(http_get(app.port, "/iptv.js").body, "var i;");
}

TEST(Templates, MissingRequiredFileStopsStartUp) {
    for (const char* missing : {"header.html", "footer.html", "iptv.css"}) {
        TempDir t;
        // Starts from a complete set, so the file removed next is the sole reason for the failure.
        write_templates(t.path, Files{});
        std::remove((t.path + "/" + missing).c_str());
        App app({{"template_dir", t.path}});
        EXPECT_FALSE(app.start()) << missing;
        EXPECT_EQ(app.wait_exit(), 1) << missing;
        // The files after the missing one are not tried.
        EXPECT_EQ(app.stderr_text(), "reelcrate: cannot open " + t.path + "/" + missing +
                                         ": No such file or directory\nreelcrate: failed to load templates from " +
                                         t.path + "/\n")
            << missing;
        // The templates are checked before the data directory is made, so a failed start leaves
        // none behind.
        EXPECT_FALSE(file_exists(app.data_dir)) << missing;
    }
}

TEST(Templates, RequiredFileThatCannotBeReadStopsStartUp) {
    TempDir t;
    write_templates(t.path, Files{});
    std::remove((t.path + "/footer.html").c_str());
    // A directory under the file's name can be opened for reading on Linux, but reading from it
    // fails. The regular file has to be removed first, as the name must be free.
    std::filesystem::create_directory(t.path + "/footer.html");
    App app({{"template_dir", t.path}});
    EXPECT_FALSE(app.start());
    EXPECT_EQ(app.wait_exit(), 1);
    // The whole of stderr is compared: with the open succeeding, there is no "cannot open" line
    // before the final message.
    EXPECT_EQ(app.stderr_text(), "reelcrate: failed to load templates from " + t.path + "/\n");
}

}  // namespace
