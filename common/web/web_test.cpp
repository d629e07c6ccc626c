// Parsing, binding, envelope and file-serving rules, without sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/web/bind.h"
#include "common/web/envelope.h"
#include "common/web/multipart.h"
#include "common/web/path.h"
#include "common/web/router.h"
#include "common/web/serve_content.h"

namespace vek::web {
namespace {

// Each raw path either comes back decoded or is refused as not found. In the "%252e" row "%25"
// decodes to a percent sign, and the "%2e" this forms is left as text. An encoded slash is refused
// and not decoded, since decoding it would change the number of segments.
TEST(CanonicalPathTest, DecodesOnceAndRefusesEscapes) {
  const struct {
    const char* raw;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/a/b.js", "/a/b.js"},
      {"/fonts/Open%20Sans%20Regular,Arial/0-255.pbf",
       "/fonts/Open Sans Regular,Arial/0-255.pbf"},
      {"/%252e%252e/x", "/%2e%2e/x"},  // decoded once only
      {"/../manifest/config/config.yaml", nullptr},
      {"/%2e%2e/manifest/config/config.yaml", nullptr},
      {"/a/%2E%2E/b", nullptr},
      {"/a%2fb", nullptr},
      {"/a%2Fb", nullptr},
      {"/a\\b", nullptr},
      {"/a%5cb", nullptr},
      {"/a%00b", nullptr},
      {"/a/./b", nullptr},
      {"/a%zz", nullptr},
      {"/a%4", nullptr},
      {"relative", nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the assertions below are shared by the whole table.
    SCOPED_TRACE(c.raw);
    auto got = CanonicalPath(c.raw);
    if (c.want == nullptr) {
      // ASSERT and not EXPECT, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::kNotFound);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The one query holds a case for each rule: a repeated key collects its values in order, "b[]"
// loses its brackets and gives an array even for one value, "+" is a space, and "e" without "=" is
// an empty string. The empty piece in "&&" does not fail the parse.
TEST(ParseQueryTest, RepeatedKeysAndListsBecomeArrays) {
  auto q = ParseQuery("a=1&a=2&b[]=x&c=y+z&d=%E4%B8%AD&e&&f=");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["a"], nlohmann::json::array({"1", "2"}));
  EXPECT_EQ((*q)["b"], nlohmann::json::array({"x"}));
  EXPECT_EQ((*q)["c"], "y z");
  // The three escapes are the UTF-8 bytes of one character, so decoding works on bytes and joins
  // them again.
  EXPECT_EQ((*q)["d"], "中");
  EXPECT_EQ((*q)["e"], "");
  EXPECT_EQ((*q)["f"], "");
  // "G" is no hex digit, and one broken escape refuses the query as a whole.
  EXPECT_EQ(ParseQuery("a=%G1").error().code, Code::kInvalidRequest);
}

// One form mixes a text field, a text file with a declared type and a binary file without one.
// Both files use the field name "files", so files are kept as a list in body order and not keyed
// by field.
TEST(MultipartTest, FilesFieldsAndJsonText) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full literal. As a plain C string the body would end
  // at the zero byte of the second file.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"properties\"\r\n\r\n"
      "{\"a\":1}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"one.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "first\r\nline\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"files\"; "
      "filename=\"t;wo.bin\"\r\n\r\n"
      "\0\1\2\r\n"
      "--XyZ--\r\n"s;
  auto form = ParseMultipart("multipart/form-data; boundary=XyZ",
                             std::string_view(body.data(), body.size()));
  ASSERT_TRUE(form) << form.error().ToString();
  EXPECT_EQ(form->fields["properties"], "{\"a\":1}");
  ASSERT_EQ(form->files.size(), 2u);
  EXPECT_EQ(form->files[0].filename, "one.txt");
  // The line break inside the content stays; only the one right before the next boundary belongs
  // to the delimiter.
  EXPECT_EQ(form->files[0].data, "first\r\nline");
  EXPECT_EQ(form->files[0].content_type, "text/plain");
  // A semicolon inside the quotes is part of the name and does not start a new parameter.
  EXPECT_EQ(form->files[1].filename, "t;wo.bin");
  EXPECT_EQ(form->files[1].field, "files");
  // The length is given because the data begins with a zero byte, which would otherwise make the
  // expected string empty.
  EXPECT_EQ(form->files[1].data, std::string("\0\1\2", 3));
  // That part has no Content-Type header, so the default type is filled in.
  EXPECT_EQ(form->files[1].content_type, "application/octet-stream");

  nlohmann::json props;
  Binder b(form->fields);
  // The form field arrives as a string; Json parses that text, so props becomes an object and not
  // the string itself.
  b.Json("properties", props).Required();
  ASSERT_TRUE(b.status());
  EXPECT_EQ(props["a"], 1);
}

// Each row breaks one rule: no boundary parameter, no closing delimiter, a disposition other than
// form-data, no field name, a part header without a colon, and a body without any delimiter. They
// all have to fail as an invalid request, with no partial form returned.
TEST(MultipartTest, MalformedBodiesAreRefused) {
  const struct {
    const char* type;
    const char* body;
  } cases[] = {
      {"multipart/form-data", "--a\r\n\r\nx\r\n--a--"},
      {"multipart/form-data; boundary=a",
       "--a\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end"},
      {"multipart/form-data; boundary=a",
       "--a\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--a--"},
      {"multipart/form-data; boundary=a",
       "--a\r\nContent-Disposition: form-data\r\n\r\nv\r\n--a--"},
      {"multipart/form-data; boundary=a",
       "--a\r\nBroken header\r\n\r\nv\r\n--a--"},
      {"multipart/form-data; boundary=a", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto form = ParseMultipart(c.type, c.body);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().code, Code::kInvalidRequest);
  }
}

// The numbers start at -1, which is neither a default nor an expected value below, so a field the
// binder failed to fill shows up at once.
struct Page {
  int64_t page = -1, pageSize = -1;
  bool on = false;
  std::string name;
  std::vector<int64_t> ids;
};

// Rules are chained to the field they follow. A broken rule does not stop the later lines but is
// kept in the binder, so status() has to be checked before r is returned. Callers of this helper
// see either a fully bound Page or the error.
Result<Page> BindPage(const nlohmann::json& params) {
  Page r;
  Binder b(params);
  // A missing pageSize gives 20, 50 passes, and 101 fails with the text given here.
  b.Int("pageSize", r.pageSize).Default(20).Max(100, "page size at most 100");
  b.Int("page", r.page).Default(1);
  b.Bool("on", r.on);
  b.String("name", r.name).Required("name is needed");
  b.Ints("ids", r.ids);
  RETURN_IF_ERROR(b.status());
  return r;
}

// Covers accepted input first, then defaults, then the rejected values with their exact messages.
TEST(BinderTest, LenientConversionDefaultsAndRules) {
  // Every field but page arrives in another type than the one it binds to: a numeric string for an
  // integer, "1" for a bool, a number for a string, and a list mixing strings and numbers.
  auto p = BindPage({{"pageSize", "50"},
                     {"page", 0},
                     {"on", "1"},
                     {"name", 7},
                     {"ids", {"3", 4}}});
  ASSERT_TRUE(p) << p.error().ToString();
  EXPECT_EQ(p->pageSize, 50);
  EXPECT_EQ(p->page, 0);  // explicit 0 is kept, not defaulted
  EXPECT_TRUE(p->on);
  EXPECT_EQ(p->name, "7");
  EXPECT_EQ(p->ids, (std::vector<int64_t>{3, 4}));

  // A null counts as missing, so page becomes 1 here, while the explicit 0 above was kept.
  auto d = BindPage({{"name", "x"}, {"page", nullptr}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pageSize, 20);
  EXPECT_EQ(d->page, 1);

  // A rule with its own text reports that text; a failed conversion builds its message from the
  // field name. The last two rows show that Required refuses an empty string just like a missing
  // one.
  const struct {
    nlohmann::json params;
    const char* message;
  } bad[] = {
      {{{"pageSize", 101}, {"name", "x"}}, "page size at most 100"},
      {{{"pageSize", "ten"}, {"name", "x"}}, "pageSize must be an integer"},
      {{{"on", "maybe"}, {"name", "x"}}, "on must be true or false"},
      {nlohmann::json::object(), "name is needed"},
      {{{"name", ""}}, "name is needed"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.params.dump());
    auto r = BindPage(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kValidationFailed);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Without an error the HTTP status picks the code, such as 403 to 61 and 404 to 65. An error
// brings its own code and message, and a default Error counts as internal, code 50. The rows with
// a streaming or binary content type expect no envelope at all, even when the type carries a
// parameter such as the boundary.
TEST(EnvelopeTest, CodesByErrorAndStatus) {
  const struct {
    int status;
    std::optional<Error> error;
    const char* content_type;
    std::string want;  // "" when nothing is written
  } cases[] = {
      {0, std::nullopt, nullptr, R"({"code":0,"data":[1],"message":"OK"})"},
      {200, std::nullopt, nullptr, R"({"code":0,"data":[1],"message":"OK"})"},
      {403, std::nullopt, nullptr,
       R"({"code":61,"data":[1],"message":"Not Authorized"})"},
      {404, std::nullopt, nullptr,
       R"({"code":65,"data":[1],"message":"Not Found"})"},
      {500, std::nullopt, nullptr,
       R"({"code":64,"data":[1],"message":"Unknown Error"})"},
      {0, Error(Code::kNotFound, "map 3 not found"), nullptr,
       R"({"code":65,"data":[1],"message":"map 3 not found"})"},
      {0, Error(), nullptr,
       R"({"code":50,"data":[1],"message":"Internal Error"})"},
      {0, std::nullopt, "text/event-stream", ""},
      {0, std::nullopt, "application/octet-stream", ""},
      {0, std::nullopt, "multipart/x-mixed-replace; boundary=x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Ctx ctx;
    ctx.response.status = c.status;
    ctx.response.error = c.error;
    // Set in each row, so the table also shows that data is kept beside an error.
    ctx.response.data = nlohmann::json::array({1});
    if (c.content_type) ctx.response.SetHeader("Content-Type", c.content_type);
    WriteEnvelope(ctx);
    if (c.want.empty()) {
      EXPECT_EQ(ctx.response.body, "");
      continue;
    }
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(ctx.response.body),
              nlohmann::json::parse(c.want));
    // An unset status becomes 200 even where an error is set: the row for map 3 answers 200 and
    // tells of the failure only through code 65.
    EXPECT_EQ(ctx.response.status, c.status == 0 ? 200 : c.status);
  }
}

// A literal segment beats a "{param}" one at the first place where two
// matching patterns differ, whatever the order the routes were added in;
// among equally specific routes the first added wins.
TEST(RouterTest, LiteralSegmentBeatsParameter) {
  Router router;
  Group& g = router.AddGroup("/api/v1");
  // The order is part of the test: "/devices/{uid}" comes before "/devices/statistic", and
  // "/{kind}/{name}/batch" before "/services/{name}/batch". A router that took the first match
  // would fail here.
  const struct {
    const char* method;
    const char* pattern;
  } routes[] = {
      {"GET", "/devices/{uid}"},
      {"PUT", "/devices/{uid}"},
      {"GET", "/devices/statistic"},
      {"PUT", "/devices/start_record"},
      {"PUT", "/devices/{uid}/services/{name}"},
      {"PUT", "/devices/{uid}/{what}/{name}"},
      {"PUT", "/{kind}/{name}/batch"},
      {"PUT", "/services/{name}/batch"},
      {"GET", "/maps/{id}/tiles/{z}"},
      {"GET", "/maps/{mid}/tiles/{zoom}"},  // never chosen: same shape
      {"GET", "/maps/{id}/{what}/0"},
  };
  for (const auto& r : routes) {
    std::string pattern = r.pattern;
    // Each handler answers with its own pattern and the parameters it received, so one comparison
    // checks both which route won and what was captured.
    g.Add(Route{r.method, pattern, "", "", [pattern](Ctx& c) {
                  nlohmann::json out{{"route", pattern}};
                  for (const auto& [k, v] : c.request.path_params) out[k] = v;
                  return Result<nlohmann::json>(out);
                }});
  }
  // For "/maps/7/tiles/0" two shapes match. They first differ at the third segment, where "tiles"
  // beats "{what}", so the literal "0" at the end no longer counts and z is "0". A PUT to
  // "/devices/statistic" reaches the "{uid}" route, as the literal one exists only for GET, and
  // HEAD is served by the GET route.
  const struct {
    const char* method;
    const char* target;
    nlohmann::json want;  // null: no route
  } cases[] = {
      {"GET", "/api/v1/devices/statistic", {{"route", "/devices/statistic"}}},
      {"HEAD", "/api/v1/devices/statistic", {{"route", "/devices/statistic"}}},
      {"GET",
       "/api/v1/devices/A1",
       {{"route", "/devices/{uid}"}, {"uid", "A1"}}},
      {"PUT",
       "/api/v1/devices/statistic",
       {{"route", "/devices/{uid}"}, {"uid", "statistic"}}},
      {"PUT",
       "/api/v1/devices/start_record",
       {{"route", "/devices/start_record"}}},
      {"PUT",
       "/api/v1/devices/A1/services/Find",
       {{"route", "/devices/{uid}/services/{name}"},
        {"uid", "A1"},
        {"name", "Find"}}},
      {"PUT",
       "/api/v1/devices/A1/params/P",
       {{"route", "/devices/{uid}/{what}/{name}"},
        {"uid", "A1"},
        {"what", "params"},
        {"name", "P"}}},
      {"PUT",
       "/api/v1/services/Find/batch",
       {{"route", "/services/{name}/batch"}, {"name", "Find"}}},
      {"PUT",
       "/api/v1/params/P/batch",
       {{"route", "/{kind}/{name}/batch"}, {"kind", "params"}, {"name", "P"}}},
      {"GET",
       "/api/v1/maps/7/tiles/3",
       {{"route", "/maps/{id}/tiles/{z}"}, {"id", "7"}, {"z", "3"}}},
      {"GET",
       "/api/v1/maps/7/tiles/0",
       {{"route", "/maps/{id}/tiles/{z}"}, {"id", "7"}, {"z", "0"}}},
      {"GET",
       "/api/v1/maps/7/style/0",
       {{"route", "/maps/{id}/{what}/0"}, {"id", "7"}, {"what", "style"}}},
      {"DELETE", "/api/v1/devices/statistic", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Ctx ctx;
    ctx.request.method = c.method;
    ctx.request.target = c.target;
    router.Dispatch(ctx);
    // With no match the router sets the status itself and leaves route empty, so the handler
    // checks below do not apply.
    if (c.want.is_null()) {
      EXPECT_EQ(ctx.response.status, 404);
      EXPECT_TRUE(ctx.request.route.empty());
      continue;
    }
    ASSERT_FALSE(ctx.response.error) << ctx.response.error->message;
    EXPECT_EQ(ctx.response.data, c.want);
    // route holds the pattern with the group's prefix and its placeholders, not the path that was
    // asked for.
    EXPECT_EQ(ctx.request.route,
              "/api/v1" + c.want["route"].get<std::string>());
  }
}

// The handler fails with the code named in the path, so one route covers each kind. Codes 50 and
// 52 are logged as errors, 60 as a warning, and 53 leaves nothing at info level. The text after
// the last colon is the error's cause.
TEST(RouterTest, FailedRequestsAreLoggedByKind) {
  Router router;
  Group& g = router.AddGroup("/api/v1");
  g.Add(Route{"PUT", "/fail/{code}", "", "", [](Ctx& c) {
                // Only the first two characters are read, so the long path used further down still
                // means code 53.
                const Code code = static_cast<Code>(
                    std::stoi(c.request.path_params.at("code").substr(0, 2)));
                // An empty message makes the log fall back to the standard text of the code, such
                // as "Internal Error" for 50.
                return Result<nlohmann::json>(
                    Error(code, "", "too many SQL variables"));
              }});
  const std::string long_segment(1000, 'x');
  const struct {
    std::string target;
    std::string line;  // "" when nothing at INFO or above
  } cases[] = {
      {"/api/v1/fail/52",
       "error PUT /api/v1/fail/52 answered 52 Database Operation Error: too "
       "many SQL variables"},
      {"/api/v1/fail/50",
       "error PUT /api/v1/fail/50 answered 50 Internal Error: too many SQL "
       "variables"},
      {"/api/v1/fail/60",
       "warning PUT /api/v1/fail/60 answered 60 Operation Failed: too many "
       "SQL variables"},
      {"/api/v1/fail/53", ""},  // a refused request
  };
  // Each row has its own capture, so Text() holds the lines of that request alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    ::vek::testing::ScopedLogCapture log(spdlog::level::info);
    Ctx ctx;
    ctx.request.method = "PUT";
    ctx.request.target = c.target;
    router.Dispatch(ctx);
    ASSERT_TRUE(ctx.response.error);
    EXPECT_EQ(log.Text(), c.line.empty() ? "" : c.line + "\n");
  }
  // Values from outside are cut for the line.
  ::vek::testing::ScopedLogCapture log(spdlog::level::debug);
  // Code 53 was silent at info level above; the capture at debug level does see its line.
  Ctx ctx;
  ctx.request.method = "PUT";
  ctx.request.target = "/api/v1/fail/53" + long_segment;
  router.Dispatch(ctx);
  EXPECT_LT(log.Text().size(), 400u) << log.Text();
  // The path is 15 bytes of "/api/v1/fail/53" plus the 1000 of long_segment. The log gives this
  // full length after the part it keeps.
  EXPECT_NE(log.Text().find("...(1015 bytes)"), std::string::npos)
      << log.Text();
}

// The content is 10 bytes long, so "bytes=-3" means 10 - 3 = 7 up to 9, and "bytes=8-20" is cut to
// end at 9. A range that starts at 10 or runs backwards gets 416. A list of ranges and an
// unreadable date are ignored, which gives the whole content with 200.
TEST(ServeContentTest, RangesAndConditionalRequests) {
  // The same second as the date in the 304 row. The row one second earlier gets the full content,
  // since the file is then newer than the client's copy.
  const int64_t mtime = 1'700'000'000;
  const struct {
    const char* range;
    const char* since;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"", "", 200, "0123456789", ""},
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=8-20", "", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", "", 416, "", "bytes */10"},
      {"bytes=5-2", "", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", "", 200, "0123456789", ""},
      {"", "Tue, 14 Nov 2023 22:13:20 GMT", 304, "", ""},
      {"", "Tue, 14 Nov 2023 22:13:19 GMT", 200, "0123456789", ""},
      {"", "not a date", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + "|" + c.since);
    Ctx ctx;
    // An empty string in the table means the header is absent, not present with an empty value.
    if (*c.range) ctx.request.headers.emplace("Range", c.range);
    if (*c.since) ctx.request.headers.emplace("If-Modified-Since", c.since);
    ServeContent(
        ctx, "0123456789",
        {.name = "a.js", .mtime_sec = mtime, .disposition = "attachment"});
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_EQ(ctx.response.body, c.body);
    EXPECT_EQ(ctx.response.Header("Content-Range"), c.content_range);
    // Also true for 304 and 416, whose body is empty: the flag says the answer is complete, not
    // that it has bytes.
    EXPECT_TRUE(ctx.response.wrote_body);
    EXPECT_EQ(ctx.response.Header("Content-Type"), "application/javascript");
    EXPECT_EQ(ctx.response.Header("Last-Modified"),
              "Tue, 14 Nov 2023 22:13:20 GMT");
    // The name is given twice, as a quoted string and in the encoded form with a charset.
    EXPECT_EQ(ctx.response.Header("Content-Disposition"),
              "attachment; filename=\"a.js\"; filename*=UTF-8''a.js");
  }
}

TEST(ServeContentTest, LastingContentIsReferencedNotCopied) {
  // Static, so that the bytes outlive every response that points at them.
  static constexpr std::string_view kFile = "0123456789";
  const struct {
    const char* range;
    int status;
    size_t offset, size;
  } cases[] = {
      {"", 200, 0, 10}, {"bytes=2-4", 206, 2, 3}, {"bytes=-3", 206, 7, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Ctx ctx;
    if (*c.range) ctx.request.headers.emplace("Range", c.range);
    ServeLastingContent(ctx, kFile, {.name = "a.js"});
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_TRUE(ctx.response.body.empty());
    // Addresses are compared, not text: equal characters would also pass for a copy. For
    // "bytes=-3" the view has to start 7 bytes into kFile.
    EXPECT_EQ(ctx.response.lasting_body.data(), kFile.data() + c.offset);
    EXPECT_EQ(ctx.response.lasting_body.size(), c.size);
  }
}

// The same rules as ServeContent, with the chosen part of the file left to
// be read while the answer is written, never copied into the response.
TEST(ServeContentTest, FileIsServedFromTheOpenFile) {
  ::vek::testing::TempDir tmp;
  const std::string path = tmp.File("rec.bin");
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before ServeFile opens it.
  std::ofstream(path, std::ios::binary) << "0123456789";
  const struct {
    const char* range;
    const char* since;
    int status;
    int64_t offset, length;  // -1: no file body
    const char* content_range;
  } cases[] = {
      {"", "", 200, 0, 10, ""},
      {"bytes=2-4", "", 206, 2, 3, "bytes 2-4/10"},
      {"bytes=-3", "", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=8-20", "", 206, 8, 2, "bytes 8-9/10"},
      {"bytes=10-", "", 416, -1, -1, "bytes */10"},
      {"", "Tue, 14 Nov 2023 22:13:20 GMT", 304, -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + "|" + c.since);
    Ctx ctx;
    if (*c.range) ctx.request.headers.emplace("Range", c.range);
    if (*c.since) ctx.request.headers.emplace("If-Modified-Since", c.since);
    // The time is passed in, so the 304 row does not depend on when the test created the file.
    ASSERT_TRUE(ServeFile(ctx, path,
                          {.name = "rec.bin",
                           .mtime_sec = 1'700'000'000,
                           .disposition = "attachment"}));
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_TRUE(ctx.response.wrote_body);
    EXPECT_TRUE(ctx.response.body.empty());
    EXPECT_EQ(ctx.response.Header("Content-Range"), c.content_range);
    EXPECT_EQ(ctx.response.Header("Content-Type"), "application/octet-stream");
    if (c.length < 0) {
      EXPECT_EQ(ctx.response.file_body, nullptr);
      continue;
    }
    ASSERT_NE(ctx.response.file_body, nullptr);
    EXPECT_EQ(ctx.response.file_body->offset, static_cast<uint64_t>(c.offset));
    EXPECT_EQ(ctx.response.file_body->length, static_cast<uint64_t>(c.length));
    // Zero-filled and larger than the 3 bytes read, so the text below is terminated.
    char got[16] = {};
    // Reads at 7 whatever range the row asked for: the descriptor covers the whole file, and only
    // offset and length tell the writer which part to send.
    ASSERT_EQ(pread(ctx.response.file_body->fd, got, 3, 7), 3);
    EXPECT_STREQ(got, "789");
  }
}

// Tries a missing file, a directory and a FIFO, so a path that exists is not enough: it has to be
// a regular file.
TEST(ServeContentTest, FileThatCannotBeServedLeavesTheResponseAlone) {
  ::vek::testing::TempDir tmp;
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a blocking open in
  // ServeFile would hang the test.
  ASSERT_EQ(mkfifo(tmp.File("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {tmp.File("missing.bin"), tmp.str(), tmp.File("fifo")}) {
    SCOPED_TRACE(path);
    Ctx ctx;
    Status st = ServeFile(ctx, path, {.name = "a.bin"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInternalError);
    // The message can reach the client through the envelope, so it must not show the path. The
    // cause goes to the log, where the path is needed to find the trouble.
    EXPECT_EQ(st.error().message.find(path), std::string::npos);
    EXPECT_NE(st.error().cause.find(path), std::string::npos);
    // Nothing may be left half set, so that the caller can still write another answer into the
    // same response.
    EXPECT_FALSE(ctx.response.wrote_body);
    EXPECT_EQ(ctx.response.file_body, nullptr);
    EXPECT_TRUE(ctx.response.headers.empty());
  }
}

// A given type is used first, then the one derived from the name's ending, and with neither the
// general binary type.
TEST(ServeContentTest, GivenContentTypeWinsOverTheName) {
  const struct {
    const char* name;
    const char* type;
    const char* want;
  } cases[] = {
      {"", "image/png", "image/png"},
      {"a.js", "image/jpeg", "image/jpeg"},
      {"a.js", "", "application/javascript"},
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.type);
    Ctx ctx;
    ServeContent(ctx, "x", {.name = c.name, .content_type = c.type});
    EXPECT_EQ(ctx.response.Header("Content-Type"), c.want);
    // No disposition was asked for, so a name alone must not add the header.
    EXPECT_EQ(ctx.response.Header("Content-Disposition"), "");
  }
}

// In this form a space becomes "+", and the line break and colon become escapes, so a name cannot
// end the header line and start another header. Letters, digits, "-", "." and "~" stay, while
// other characters are escaped byte by byte, so the Chinese one becomes three escapes.
TEST(ServeContentTest, QueryEscapedDispositionName) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Hall-pos-24-05-01-13-45-09.csv",
       "attachment;filename=Hall-pos-24-05-01-13-45-09.csv"},
      {"a b~c.csv", "attachment;filename=a+b~c.csv"},
      {"x\r\nSet-Cookie: y", "attachment;filename=x%0D%0ASet-Cookie%3A+y"},
      {"\xE5\x8E\x85.csv", "attachment;filename=%E5%8E%85.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    // name_form is set here because the default form adds quotes and a second, encoded name, as
    // the range test expects.
    ServeContent(ctx, "x",
                 {.name = c.name,
                  .disposition = "attachment",
                  .name_form = ContentOptions::NameForm::kQueryEscaped});
    EXPECT_EQ(ctx.response.Header("Content-Disposition"), c.want);
  }
}

}  // namespace
}  // namespace vek::web
