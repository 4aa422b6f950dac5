// The file endpoint's pure parts: where a path leads, which names an upload may take,
// the page's messages, and the download's Content-Disposition.
#include <gtest/gtest.h>

#include "server/detail/filetransfer.h"

namespace tesslin {
namespace {

// Calls the helpers directly with literal inputs and compares exact results, so no server,
// connection or real file is involved. Tables of cases run through expectations that do not stop
// at the first mismatch, and each prints its input on failure.
TEST(fileTransfer, pathsLeadFromTheDirectoryOrHome) {
  const struct {
    std::string_view directory, path, want;
  } cases[] = {
      {"/srv/www", "logs/app.log", "/srv/www/logs/app.log"},
      {"/srv/www/", "a", "/srv/www/a"},
      {"/srv/www", "/etc/hosts", "/etc/hosts"},
      {"/srv/www", "~", "/home/u"},
      {"/srv/www", "~/backup.tgz", "/home/u/backup.tgz"},
      {"/", "x", "/x"},
      {"/srv", "~user/x", "/srv/~user/x"},
  };
  // Home is fixed at /home/u. Only a bare ~ or a leading ~/ stands for it, so ~user/x stays an
  // ordinary relative name under /srv.
  for (const auto& c : cases) EXPECT_EQ(remotePathFrom(c.directory, "/home/u", c.path), c.want) << c.path;
  EXPECT_EQ(lastPathElement("/a/b.txt"), "b.txt");
  EXPECT_EQ(lastPathElement("/a/dir/"), "dir");
  EXPECT_EQ(parentDirectory("/a/b.txt"), "/a");
  EXPECT_EQ(parentDirectory("/b"), "/");
}

TEST(fileTransfer, uploadNamesAreOnePathElement) {
  for (std::string_view good : {"a.txt", "with space 'q' \"d\"", "über-файл", ".hidden", "..."}) {
    EXPECT_TRUE(checkUploadName(good).ok()) << good;
  }
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // at "a".
  const std::string nul("a\0b", 3);
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view(nul), std::string_view(std::string(256, 'n'))}) {
    EXPECT_FALSE(checkUploadName(bad).ok()) << bad;
  }
}

TEST(fileTransfer, thePagesMessagesAreReadStrictly) {
  // The size is above 4294967295, so a 32-bit field would fail here; the unknown key "extra" must
  // not cause a refusal.
  auto upload = decodeFileRequest(R"({"type":"upload","name":"a b","size":12345678901,"dir":"/x","extra":[1]})");
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(upload->Type, "upload");
  EXPECT_EQ(upload->Name, "a b");
  EXPECT_EQ(upload->Size, 12345678901u);
  EXPECT_EQ(upload->Dir, "/x");
  // The last case is a complete object followed by more text, which must fail too.
  for (std::string_view bad : {R"({"type":1})", R"({"type":"upload","size":-1})", R"({"type":"upload","size":1.5})",
                               R"([])", "not json", R"({"type":"upload"} x)"}) {
    EXPECT_FALSE(decodeFileRequest(bad).ok()) << bad;
  }
  // Fields left unset must not appear in the encoded line, which ends in a newline.
  fileReply progress;
  progress.Type = "progress";
  progress.Bytes = 10;
  progress.Received = 20;
  EXPECT_EQ(encodeFileReply(progress), "{\"type\":\"progress\",\"bytes\":10,\"received\":20}\n");
}

TEST(fileTransfer, theDownloadKeepsItsNameInContentDisposition) {
  EXPECT_EQ(contentDisposition("report.pdf"), "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  // In the quoted fallback, each quote, backslash and percent sign becomes one underscore, while
  // filename* keeps them percent-encoded.
  EXPECT_EQ(contentDisposition("a \"b\"\\c%.txt"),
            "attachment; filename=\"a _b__c_.txt\"; filename*=UTF-8''a%20%22b%22%5Cc%25.txt");
  // Replacement counts bytes: ü is C3 BC in UTF-8, so with CR and LF it gives four underscores.
  EXPECT_EQ(contentDisposition("ü\r\n.txt"), "attachment; filename=\"____.txt\"; filename*=UTF-8''%C3%BC%0D%0A.txt");
}

}  // namespace
}  // namespace tesslin
