// Attachments to protocol content blocks: real files under a temporary workspace, inline data,
// and URLs served from a loopback server.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "agent_runner/utils/content_builder.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/util/base64.hpp"

namespace agent_runner {
namespace {

namespace acp = shared_types::acp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shared_types::Attachment;
using shared_types::AttachmentSource;
using test::CannedAnswer;
using test::LoopbackHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the conversion of attachments into protocol content blocks from end to end. Small
// factories build the attachments, a fixture lays out a fresh directory tree and runs the
// asynchronous builder to its result, and the tests compare the block, the error or the logged
// warnings. Three outcomes are kept apart: a block, a skip (success without a block, plus a
// warning) and an error. Tests change the fixture's configuration and project directory between
// calls, so the order of statements inside a test matters.
AttachmentSource file_source(std::string path) {
    return {AttachmentSource::FilePath{std::move(path)}};
}
AttachmentSource base64_source(std::string data, std::string mime_type) {
    return {AttachmentSource::Base64{std::move(data), std::move(mime_type)}};
}
AttachmentSource url_source(std::string url) {
    return {AttachmentSource::Url{std::move(url)}};
}

// The fixed ids of these factories surface in results: "t1" and "i1" in the warnings of the budget
// test, "d1" in the URI of inline documents.
Attachment text_attachment(AttachmentSource source) {
    shared_types::TextAttachment a;
    a.id = "t1";
    a.source = std::move(source);
    return {a};
}
// The MIME type here belongs to the attachment and is separate from the one a base64 source
// carries. Tests give the two different values to see which one reaches the block.
Attachment image_attachment(AttachmentSource source, std::string mime_type = "image/png") {
    shared_types::ImageAttachment a;
    a.id = "i1";
    a.source = std::move(source);
    a.mime_type = std::move(mime_type);
    return {a};
}
Attachment audio_attachment(AttachmentSource source, std::string mime_type = "audio/wav") {
    shared_types::AudioAttachment a;
    a.id = "a1";
    a.source = std::move(source);
    a.mime_type = std::move(mime_type);
    return {a};
}
// The optional fields default to nullopt so that a test can check that absent metadata stays
// absent in the block.
Attachment document_attachment(AttachmentSource source, std::string mime_type,
                               std::optional<std::string> filename = std::nullopt,
                               std::optional<std::string> description = std::nullopt,
                               std::optional<std::uint64_t> size = std::nullopt) {
    shared_types::DocumentAttachment a;
    a.id = "d1";
    a.source = std::move(source);
    a.mime_type = std::move(mime_type);
    a.filename = std::move(filename);
    a.description = std::move(description);
    a.size = size;
    return {a};
}

// The project lies two levels below the workspace root, as workspace/user/project, and "outside"
// sits beside the workspace. GoogleTest makes a new fixture object for each test, so a changed
// config_ or project_dir_ does not reach the next test.
class AttachmentContent : public ::testing::Test {
  protected:
    void SetUp() override {
        // Static, so it outlives the fixture objects: two tests of one process get directories
        // ending in -0 and -1, and the process id separates test binaries running at the same
        // time.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                fmt::format("mirel-attachment-{}-{}", ::getpid(), counter++);
        workspace_ = root_ / "workspace";
        project_ = workspace_ / "user" / "project";
        // build() reads this member at each call; the linked-directory test points it elsewhere
        // between calls.
        project_dir_ = project_;
        fs::create_directories(project_);
        fs::create_directories(root_ / "outside");
        fs::create_directories(workspace_ / "shared");
        config_.workspace_root = workspace_;
    }
    // remove_all deletes symlinks themselves and does not follow them, so links to other
    // directories do no harm here.
    void TearDown() override { fs::remove_all(root_); }

    // Binary mode and string_view keep newlines and NUL bytes as given. The temporary stream
    // closes at the end of the statement, so the bytes are on file before the builder opens it.
    // The parent directory must exist already, because a failed open is not reported.
    static void write(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The result has two layers: an outer error means the conversion failed, an empty optional
    // means the attachment was skipped. block_of() and skipped() each accept just one of these
    // outcomes.
    base::Result<std::optional<acp::ContentBlock>> build(const Attachment& attachment) {
        return base::test::run_on(
            rt_, build_content_block(rt_, config_, attachment, project_dir_.string()), 60s);
    }

    // The block, failing the test when the attachment was skipped or failed.
    acp::ContentBlock block_of(const Attachment& attachment) {
        auto got = build(attachment);
        EXPECT_TRUE(got) << got.error().display();
        // The outer result is tested before it is dereferenced. ADD_FAILURE does not leave the
        // function, so an empty text block is returned to satisfy the return type; the test is
        // already marked as failed by then.
        if (!got || !*got) {
            ADD_FAILURE() << "no block; warnings: " << ::testing::PrintToString(warnings());
            return acp::TextContent{};
        }
        return **got;
    }

    // Skipped: no block, no error; returns the warnings logged for it.
    std::vector<std::string> skipped(const Attachment& attachment) {
        // Drops records of earlier calls, so that callers can match the complete list of warnings
        // for this one attachment.
        capture_.clear();
        auto got = build(attachment);
        EXPECT_TRUE(got) << got.error().display();
        // The optional may be looked at only when the outer result holds a value; a failure was
        // reported by the line above.
        if (got) {
            EXPECT_FALSE(got->has_value()) << "expected the attachment to be skipped";
        }
        return warnings();
    }

    // The capture takes records from Trace upwards, so lower levels are filtered out here and do
    // not disturb the exact matches.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records()) {
            if (r.level == base::log::Level::Warn)
                out.push_back(r.message);
        }
        return out;
    }

    fs::path root_, workspace_, project_;
    fs::path project_dir_;  // the project directory a chat names
    ContentBuilderConfig config_;
    base::Runtime rt_{2};
    // Bound to one log target. The budget test opens a second capture for kAttachmentsLog to see
    // the messages logged under that name.
    base::log::ScopedCapture capture_{base::log::LevelFilter::Trace,
                                      "agent_runner::utils::content_builder"};
};

TEST_F(AttachmentContent, TextFiles) {
    write(project_ / "notes.md", "hello 世界");
    // A name without an extension is still read as text: what gets refused below is an archive
    // extension, not an unknown one.
    write(project_ / "README", "no extension");
    // The content is plain text, so the refusal rests on the name alone. Of "tar.gz" just the last
    // part, "gz", is reported.
    write(project_ / "backup.tar.gz", "whatever");
    // The extension is compared without regard to case: the warning says "zip" while the path in
    // it keeps its capitals.
    write(project_ / "BUNDLE.ZIP", "whatever");
    // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so the file is not valid
    // UTF-8.
    write(project_ / "latin.txt", "caf\xE9");

    EXPECT_EQ(std::get<acp::TextContent>(block_of(text_attachment(file_source("notes.md")))).text,
              "hello 世界");
    EXPECT_EQ(std::get<acp::TextContent>(block_of(text_attachment(file_source("README")))).text,
              "no extension");

    // The attachments give relative paths, but the warnings name the path joined to the project
    // directory.
    const std::string p = project_.string();
    EXPECT_THAT(skipped(text_attachment(file_source("backup.tar.gz"))),
                ElementsAre("⚠️ 不支持压缩文件作为 Text 附件，已忽略: " + p +
                            "/backup.tar.gz（文件扩展名: gz）"));
    EXPECT_THAT(skipped(text_attachment(file_source("BUNDLE.ZIP"))),
                ElementsAre("⚠️ 不支持压缩文件作为 Text 附件，已忽略: " + p +
                            "/BUNDLE.ZIP（文件扩展名: zip）"));
    // Undecodable text in a file is a skip with a warning; the same bytes sent inline are an
    // error, as InlineBase64 shows.
    EXPECT_THAT(skipped(text_attachment(file_source("latin.txt"))),
                ElementsAre("⚠️ 无法读取文本文件，已忽略: " + p +
                            "/latin.txt，错误: stream did not contain valid "
                            "UTF-8（可能是二进制文件或编码不是 UTF-8）"));
    EXPECT_THAT(skipped(text_attachment(file_source("missing.txt"))),
                ElementsAre("⚠️ 附件文件不存在，已忽略: " + p + "/missing.txt"));
    // A path from the request never starts a log line of its own.
    EXPECT_THAT(skipped(text_attachment(file_source("a\n2030-01-01 INFO forged.txt"))),
                ElementsAre("⚠️ 附件文件不存在，已忽略: " + p +
                            "/a\\n2030-01-01 INFO forged.txt"));
    // "." is the project directory itself, so it passes the containment check and fails later,
    // when it is read. Error 21 is EISDIR on Linux.
    EXPECT_THAT(skipped(text_attachment(file_source("."))),
                ElementsAre(HasSubstr("错误: Is a directory (os error 21)")));
}

// Paths are relative to the project directory and never leave it: not to the rest of the
// machine, and not to another project of the same workspace.
TEST_F(AttachmentContent, FilesOutsideTheProjectAreNotRead) {
    const fs::path secret = root_ / "outside" / "secret.txt";
    write(secret, "secret");
    // For these links the path as written stays inside the project; it takes resolving the link to
    // see that the target is elsewhere.
    fs::create_symlink(secret, project_ / "link.txt");
    fs::create_symlink(root_ / "outside", project_ / "linkdir");
    // The target would lie inside the project but does not exist, so this must be reported as
    // missing and not as outside.
    fs::create_symlink(project_ / "nowhere", project_ / "dangling.txt");
    const fs::path other = workspace_ / "other-user" / "other-project" / "secret.txt";
    fs::create_directories(other.parent_path());
    write(other, "another project's secret");
    fs::create_symlink(other, project_ / "other-link.txt");
    fs::create_symlink(other.parent_path(), project_ / "other-dir");
    write(workspace_ / "shared" / "notes.txt", "shared notes");

    // Ways out by absolute path, by "..", through a linked file and through a linked directory.
    // The last entry re-enters the project first: "../project" is the project again, and
    // "../../shared" from there is workspace/shared.
    const std::vector<std::string> outside = {secret.string(),
                                              "../../../outside/secret.txt",
                                              "link.txt",
                                              "linkdir/secret.txt",
                                              other.string(),
                                              "../../other-user/other-project/secret.txt",
                                              "other-link.txt",
                                              "other-dir/secret.txt",
                                              "../../shared/notes.txt",
                                              "../project/../../shared/notes.txt"};
    // Function pointers do not carry default arguments, and a document needs a MIME type besides
    // its source. Lambdas without captures give the four factories one common signature.
    const std::vector<Attachment (*)(AttachmentSource)> kinds = {
        [](AttachmentSource s) { return text_attachment(std::move(s)); },
        [](AttachmentSource s) { return image_attachment(std::move(s)); },
        [](AttachmentSource s) { return audio_attachment(std::move(s)); },
        [](AttachmentSource s) { return document_attachment(std::move(s), "text/plain"); },
    };
    for (const auto& path : outside) {
        // Joining with an absolute path yields that absolute path, so the first and fifth entries
        // stay as they are. The ".." parts and links remain unresolved here, and the warning must
        // show them that way.
        const std::string resolved = (project_ / path).string();
        // Ten paths times four kinds: the refusal has the same wording for each kind, unlike the
        // messages for missing files.
        for (auto make : kinds) {
            EXPECT_THAT(
                skipped(make(file_source(path))),
                ElementsAre("⚠️ 附件路径不在项目目录内，已忽略: " + resolved))
                << path;
        }
    }
    // A dangling link is a missing file.
    EXPECT_THAT(skipped(text_attachment(file_source("dangling.txt"))),
                ElementsAre("⚠️ 附件文件不存在，已忽略: " +
                            (project_ / "dangling.txt").string()));

    // No workspace root configured: nothing is read.
    write(project_ / "inside.txt", "inside");
    // An empty root must refuse and not mean "no restriction": inside.txt is an ordinary file
    // directly in the project and is still not read.
    config_.workspace_root.clear();
    EXPECT_THAT(skipped(text_attachment(file_source("inside.txt"))),
                ElementsAre(HasSubstr("附件路径不在项目目录内")));
}

// The project directory the chat names is itself a link: to another directory of its user it is
// that project; to another user's project, or through a user directory that leads elsewhere,
// nothing of it is read.
TEST_F(AttachmentContent, AProjectDirectoryThatIsALinkStaysWithItsUser) {
    const fs::path theirs = workspace_ / "other-user" / "theirs";
    fs::create_directories(theirs);
    write(theirs / "secret.txt", "another user's secret");
    write(project_ / "notes.txt", "own notes");
    // By name this directory belongs to "user", but it resolves to other-user/theirs.
    fs::create_directory_symlink(theirs, workspace_ / "user" / "evil");
    // Resolves to user/project, another directory of the same user, and is the one link of the
    // four that is accepted.
    fs::create_directory_symlink(project_, workspace_ / "user" / "alias");
    // Resolves to the user directory itself and not to a project below it. The file asked for
    // through it, project/notes.txt, would be readable with the real project directory.
    fs::create_directory_symlink(workspace_ / "user", workspace_ / "user" / "whole-user");
    // Here the link is the user part of the path, while "theirs" below it is a real directory.
    fs::create_directory_symlink(workspace_ / "other-user", workspace_ / "linked-user");
    struct Case {
        fs::path project;
        const char* file;
        const char* text;  // nullptr: refused
    };
    const Case cases[] = {
        {workspace_ / "user" / "evil", "secret.txt", nullptr},
        {workspace_ / "linked-user" / "theirs", "secret.txt", nullptr},
        {workspace_ / "user" / "whole-user", "project/notes.txt", nullptr},
        {workspace_ / "user" / "alias", "notes.txt", "own notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project.string());
        // Must be set before the calls below, since build() passes the current value to the
        // builder.
        project_dir_ = c.project;
        // The refusal names the path as the chat gave it, through the link, and does not reveal
        // where the link leads.
        if (!c.text) {
            EXPECT_THAT(skipped(text_attachment(file_source(c.file))),
                        ElementsAre("⚠️ 附件路径不在项目目录内，已忽略: " +
                                    (c.project / c.file).string()));
            continue;
        }
        auto block = block_of(text_attachment(file_source(c.file)));
        EXPECT_EQ(std::get<acp::TextContent>(block).text, c.text);
    }
}

// Within the project, a symlink to another file of the project is followed.
TEST_F(AttachmentContent, LinksWithinTheProjectAreRead) {
    fs::create_directories(project_ / "docs");
    write(project_ / "docs" / "notes.txt", "own notes");
    fs::create_symlink(project_ / "docs" / "notes.txt", project_ / "notes-link.txt");
    // An absolute path, a path whose ".." stays inside, and a link. The elements are spelled as
    // std::string because a braced list in a range-for needs a single element type.
    for (const std::string& path :
         {(project_ / "docs" / "notes.txt").string(), std::string("docs/../docs/notes.txt"),
          std::string("notes-link.txt")}) {
        auto block = block_of(text_attachment(file_source(path)));
        EXPECT_EQ(std::get<acp::TextContent>(block).text, "own notes") << path;
    }
    // block_of() does not clear the capture, so this covers the three reads of the loop together.
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(AttachmentContent, ImageAndAudioFilesBecomeBase64) {
    // The explicit length keeps the embedded NUL and the 0xFF after it: ten bytes in all. They are
    // not valid UTF-8, which must not matter for images and audio.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    write(project_ / "pic.png", bytes);
    write(project_ / "clip.wav", bytes);

    auto image = std::get<acp::ImageContent>(
        block_of(image_attachment(file_source("pic.png"), "image/png")));
    EXPECT_EQ(image.data, base::base64_encode(bytes));
    EXPECT_EQ(image.mime_type, "image/png");
    // For a file the URI is its absolute path. An inline image has none, and a fetched one carries
    // its URL.
    EXPECT_EQ(image.uri, (project_ / "pic.png").string());

    auto audio = std::get<acp::AudioContent>(
        block_of(audio_attachment(file_source("clip.wav"), "audio/wav")));
    EXPECT_EQ(audio.data, base::base64_encode(bytes));
    EXPECT_EQ(audio.mime_type, "audio/wav");

    const std::string p = project_.string();
    // Missing files are worded by kind: one message for images, another for audio, a third for
    // documents.
    EXPECT_THAT(skipped(image_attachment(file_source("gone.png"))),
                ElementsAre("⚠️ 图像文件不存在，已忽略: " + p + "/gone.png"));
    EXPECT_THAT(skipped(audio_attachment(file_source("gone.wav"))),
                ElementsAre("⚠️ 音频文件不存在，已忽略: " + p + "/gone.wav"));

    // Larger than the configured cap: unreadable.
    config_.max_file_bytes = 4;
    // Both files hold 10 bytes and were read above under the default cap. With a cap of 4 they are
    // skipped whole; nothing is cut down to fit.
    EXPECT_THAT(skipped(image_attachment(file_source("pic.png"))),
                ElementsAre("⚠️ 无法读取图像文件，已忽略: " + p +
                            "/pic.png，错误: the file is larger than 4 bytes"));
    EXPECT_THAT(skipped(audio_attachment(file_source("clip.wav"))),
                ElementsAre("⚠️ 无法读取音频文件，已忽略: " + p +
                            "/clip.wav，错误: the file is larger than 4 bytes"));
}

TEST_F(AttachmentContent, DocumentFiles) {
    write(project_ / "table.csv", "a,b\n1,2\n");
    write(project_ / "latin.csv", "caf\xE9\n");
    write(project_ / "doc.pdf", "%PDF-1.4");
    // ASSERT, because the last checks of this test need the pipe. Opening a FIFO for reading
    // normally blocks until a writer appears.
    ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
    const std::string p = project_.string();

    auto text = std::get<acp::EmbeddedResource>(
        block_of(document_attachment(file_source("table.csv"), "text/csv")));
    // A text MIME type together with valid UTF-8 gives text contents; the two cases below each
    // lack one of these conditions.
    auto& text_contents = std::get<acp::TextResourceContents>(text.resource);
    EXPECT_EQ(text_contents.uri, p + "/table.csv");
    EXPECT_EQ(text_contents.text, "a,b\n1,2\n");
    EXPECT_EQ(text_contents.mime_type, "text/csv");

    // Not UTF-8 although a text type: a blob, silently.
    capture_.clear();
    auto latin = std::get<acp::EmbeddedResource>(
        block_of(document_attachment(file_source("latin.csv"), "text/csv")));
    auto& latin_blob = std::get<acp::BlobResourceContents>(latin.resource);
    // The blob holds the original bytes, 0xE9 included, and the declared type stays text/csv.
    EXPECT_EQ(latin_blob.blob, base::base64_encode("caf\xE9\n"));
    EXPECT_EQ(latin_blob.mime_type, "text/csv");
    EXPECT_THAT(warnings(), IsEmpty());

    // These bytes are plain ASCII and would pass as text, so it is the MIME type that makes this a
    // blob.
    auto pdf = std::get<acp::EmbeddedResource>(
        block_of(document_attachment(file_source("doc.pdf"), "application/pdf")));
    auto& pdf_blob = std::get<acp::BlobResourceContents>(pdf.resource);
    EXPECT_EQ(pdf_blob.uri, p + "/doc.pdf");
    EXPECT_EQ(pdf_blob.blob, base::base64_encode("%PDF-1.4"));
    EXPECT_EQ(pdf_blob.mime_type, "application/pdf");

    EXPECT_THAT(skipped(document_attachment(file_source("gone.pdf"), "application/pdf")),
                ElementsAre("⚠️ 文档文件不存在，已忽略: " + p + "/gone.pdf"));
    // A FIFO has no writer: opening it must not hang, and it is not read.
    for (const char* mime : {"application/octet-stream", "text/plain"}) {
        // Both types end in the message for binary documents, text/plain as well, just as the
        // unreadable CSV above ends as a blob.
        EXPECT_THAT(skipped(document_attachment(file_source("pipe"), mime)),
                    ElementsAre("⚠️ 无法读取二进制文档，已忽略: " + p +
                                "/pipe，错误: not a regular file"))
            << mime;
    }
}

TEST_F(AttachmentContent, InlineBase64) {
    // Text: decoded and checked.
    EXPECT_EQ(std::get<acp::TextContent>(
                  block_of(text_attachment(base64_source("aGVsbG8=", "application/x-ignored"))))
                  .text,
              "hello");
    // Broken inline data is an error and not a skip, so build() is called directly: skipped()
    // would fail the test.
    EXPECT_FALSE(build(text_attachment(base64_source("not base64!", "text/plain"))));
    // Decodes to 63 61 66 E9, "caf" followed by a lone 0xE9: valid base64, but not valid UTF-8.
    auto latin = build(text_attachment(base64_source("Y2Fm6Q==", "text/plain")));
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().display(), "decoded data is not valid UTF-8");

    // Image and audio: passed through unchecked, with the attachment's own MIME type.
    auto image = std::get<acp::ImageContent>(
        block_of(image_attachment(base64_source("%%not-base64%%", "image/gif"), "image/png")));
    EXPECT_EQ(image.data, "%%not-base64%%");
    EXPECT_EQ(image.mime_type, "image/png");
    EXPECT_EQ(image.uri, std::nullopt);
    auto audio = std::get<acp::AudioContent>(
        block_of(audio_attachment(base64_source("%%raw%%", "audio/x"), "audio/mpeg")));
    EXPECT_EQ(audio.data, "%%raw%%");
    EXPECT_EQ(audio.mime_type, "audio/mpeg");

    // Documents: the source's MIME type decides.
    struct Case {
        const char* data;
        const char* mime;
        std::optional<std::string> text;  // nullopt: blob with `data` unchanged
    };
    // The first two rows are not decoded, so even text that is not base64 passes through. The
    // third decodes to "hello". The fourth decodes to bytes that are not UTF-8 and falls back to a
    // blob with the base64 string as it was sent.
    const Case cases[] = {
        {"JVBERi0=", "application/pdf", std::nullopt},
        {"!! not base64 !!", "application/pdf", std::nullopt},
        {"aGVsbG8=", "text/plain", "hello"},
        {"Y2Fm6Q==", "text/csv", std::nullopt},
    };
    for (const auto& c : cases) {
        // "application/other" matches no row, so finding c.mime in the result shows that the
        // source's type was used. For images and audio it is the other way round.
        auto block = std::get<acp::EmbeddedResource>(
            block_of(document_attachment(base64_source(c.data, c.mime), "application/other")));
        if (c.text) {
            const auto& r = std::get<acp::TextResourceContents>(block.resource);
            EXPECT_EQ(r.text, *c.text) << c.data;
            // Inline data has neither path nor URL, so the URI is made from the attachment's id.
            EXPECT_EQ(r.uri, "base64://d1");
            EXPECT_EQ(r.mime_type, c.mime);
        } else {
            const auto& r = std::get<acp::BlobResourceContents>(block.resource);
            EXPECT_EQ(r.blob, c.data);
            EXPECT_EQ(r.uri, "base64://d1");
            EXPECT_EQ(r.mime_type, c.mime);
        }
    }
    // A text type requires decoding, so bad base64 is an error here, although the same kind of
    // data passes as application/pdf above.
    EXPECT_FALSE(build(document_attachment(base64_source("!!", "text/plain"), "text/plain")));
}

TEST_F(AttachmentContent, Urls) {
    LoopbackHttpServer server;
    // Four characters of two bytes each in GBK, which are not valid UTF-8; they come out right
    // only if the charset of the answer is used.
    const std::string gbk("\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", 8);
    // The length is given because the string contains a NUL, at which a plain literal would end
    // after four bytes.
    const std::string png("\x89PNG\0\x01", 6);
    server.answer("/plain.txt", CannedAnswer::with(200, "hello 世界"));
    server.answer("/gbk.txt",
                  CannedAnswer::with(200, gbk, {{"Content-Type", "text/plain; charset=GBK"}}));
    server.answer("/pic", CannedAnswer::with(200, png, {{"Content-Type", "image/png"}}));
    server.answer("/missing", CannedAnswer::with(404, "<html>Not Found</html>"));
    server.answer("/stall", CannedAnswer::stalled());
    server.answer("/doc.pdf", CannedAnswer::with(200, "%PDF"));

    EXPECT_EQ(
        std::get<acp::TextContent>(block_of(text_attachment(url_source(server.url("/plain.txt")))))
            .text,
        "hello 世界");
    EXPECT_EQ(
        std::get<acp::TextContent>(block_of(text_attachment(url_source(server.url("/gbk.txt")))))
            .text,
        "中文测试");

    // The server says image/png and the attachment image/webp: the attachment's type goes into the
    // block.
    auto image = std::get<acp::ImageContent>(
        block_of(image_attachment(url_source(server.url("/pic")), "image/webp")));
    EXPECT_EQ(image.data, base::base64_encode(png));
    EXPECT_EQ(image.mime_type, "image/webp");
    EXPECT_EQ(image.uri, server.url("/pic"));
    // The same image answer is accepted for an audio attachment, so the served content type is not
    // checked against the kind.
    auto audio = std::get<acp::AudioContent>(
        block_of(audio_attachment(url_source(server.url("/pic")), "audio/ogg")));
    EXPECT_EQ(audio.data, base::base64_encode(png));

    // An error page is not content.
    for (const auto& a : {text_attachment(url_source(server.url("/missing"))),
                          image_attachment(url_source(server.url("/missing")))}) {
        // A failed fetch is an error, whereas a missing local file is a skip.
        auto got = build(a);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().display(), HasSubstr("404"));
    }
    // Local files are not reachable through a URL.
    for (const auto& a : {text_attachment(url_source("file:///etc/hostname")),
                          image_attachment(url_source("file:///etc/hostname"))}) {
        auto got = build(a);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().display(), HasSubstr("only http and https"));
    }
    // A server that never answers runs into the total time limit.
    config_.fetch.total_timeout = 500ms;
    // Comes after the other fetches because the short limit stays in config_. The document checks
    // below are unaffected, since they send no request.
    auto stalled = build(text_attachment(url_source(server.url("/stall"))));
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error().display(), HasSubstr("HTTP request failed"));

    // Documents are linked, never fetched.
    auto bare = std::get<acp::ResourceLink>(
        block_of(document_attachment(url_source(server.url("/doc.pdf")), "application/pdf")));
    // Without a filename the link gets the fixed name "document", not one taken from the URL.
    EXPECT_EQ(bare.name, "document");
    EXPECT_EQ(bare.uri, server.url("/doc.pdf"));
    EXPECT_EQ(bare.mime_type, "application/pdf");
    EXPECT_EQ(bare.description, std::nullopt);
    EXPECT_EQ(bare.size, std::nullopt);
    const acp::ContentBlock named = block_of(document_attachment(
        url_source(server.url("/doc.pdf")), "application/pdf", "report.pdf", "Q3 report", 1234));
    // Comparing JSON also checks the field names on the wire, such as mimeType. Doubled braces are
    // literal braces to fmt::format.
    EXPECT_EQ(nlohmann::json(named), nlohmann::json::parse(fmt::format(
                                         R"({{"type":"resource_link","name":"report.pdf",
                                              "uri":"{}","mimeType":"application/pdf",
                                              "description":"Q3 report","size":1234}})",
                                         server.url("/doc.pdf"))));
    // The server has an answer ready for this path, so zero hits after two conversions show that
    // neither one asked for it.
    EXPECT_EQ(server.hits("/doc.pdf"), 0);
}

// One request's attachments share one byte budget and one time limit for their downloads: many
// attachments each under the per-attachment cap cannot add up to more, and never-answering URLs
// cannot hold a chat for their per-fetch limit one after another.
TEST_F(AttachmentContent, OneRequestsAttachmentsShareOneByteAndTimeBudget) {
    LoopbackHttpServer server;
    const std::string kib300(300 * 1024, 'x');
    server.answer("/big", CannedAnswer::with(200, kib300));
    server.answer("/stall", CannedAnswer::stalled());
    write(project_ / "big.txt", kib300);

    // 1 MiB is 1048576 bytes. Three bodies of 307200 take 921600 and leave 126976, too little for
    // a fourth.
    config_.max_request_bytes = 1024 * 1024;
    // Far above the request's 1500 ms on purpose: the elapsed time then tells which of the two
    // limits ended the fetches.
    config_.fetch.total_timeout = 60s;
    config_.request_fetch_time = 1500ms;
    // Converts a whole list in one request. An error of the call as a whole becomes an empty list,
    // which the size check below would catch.
    auto blocks_of = [&](const std::vector<Attachment>& list) {
        return base::test::run_on(
                   rt_, build_attachment_blocks(rt_, config_, list, project_.string()), 120s)
            .value_or(std::vector<acp::ContentBlock>{});
    };

    // Three of 300 KiB fit into 1 MiB, the fourth and fifth do not, files and URLs alike.
    std::vector<Attachment> many;
    for (int i = 0; i < 3; ++i)
        many.push_back(image_attachment(url_source(server.url("/big"))));
    many.push_back(text_attachment(file_source("big.txt")));
    many.push_back(image_attachment(url_source(server.url("/big"))));
    // Two decoded bytes, placed after the attachments that do not fit: it must still get through,
    // so a refusal does not end the request.
    many.push_back(image_attachment(base64_source("aGk=", "image/png")));
    base::log::ScopedCapture outcomes{base::log::LevelFilter::Warn, std::string(kAttachmentsLog)};
    auto blocks = blocks_of(many);
    // Three downloads and the inline image. ASSERT, because back() on an empty vector is
    // undefined.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<acp::ImageContent>(blocks.back()));
    std::vector<std::string> left_out;
    for (const auto& r : outcomes.records())
        left_out.push_back(r.message);
    // In list order: the file is reported as not loadable, the URL as a failed conversion. The
    // second is matched by its beginning because more text may follow the id.
    EXPECT_THAT(left_out,
                ElementsAre("⚠️ 附件无法加载，已忽略: attachment_id=t1",
                            HasSubstr("⚠️ 附件转换失败，已忽略: attachment_id=i1")));

    // Three URLs that never answer: together they take the request's limit, not 3 x 60 s.
    const auto t0 = std::chrono::steady_clock::now();
    auto none = blocks_of({text_attachment(url_source(server.url("/stall"))),
                           image_attachment(url_source(server.url("/stall"))),
                           audio_attachment(url_source(server.url("/stall")))});
    EXPECT_TRUE(none.empty());
    // Generous next to 1.5 s for slow machines, yet below the 60 s that even a single fetch could
    // take under its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace agent_runner
