/*
 * Checks paths, files, trash, defaults, bundles and text decoding by running foundation against a
 * real folder tree and comparing the result with literal expected values. A test that touches the
 * disk constructs a TempHome first, because the expected folders `data`, `config`, `state`,
 * `cache` and `sys1` lie under it. From there data goes through the foundation call and is checked
 * in the returned value, in the Error passed by pointer, or on disk. The last test works on
 * strings alone and needs no folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

using namespace fnd;
using fndtest::TempHome;

TEST(SearchPaths, MapToTheXDGFolders) {
  TempHome home;
  auto one = [](SearchPathDirectory d, unsigned mask) {
    auto v = searchPathForDirectoriesInDomains(d, mask);
    return v.empty() ? std::string("<none>") : v.front();
  };
  EXPECT_EQ(one(SearchPathDirectory::ApplicationSupport, NSUserDomainMask), home / "data");
  EXPECT_EQ(one(SearchPathDirectory::ApplicationSupport, NSLocalDomainMask), home / "sys1");
  EXPECT_EQ(one(SearchPathDirectory::Preferences, NSUserDomainMask), home / "config");
  EXPECT_EQ(one(SearchPathDirectory::Logs, NSUserDomainMask), home / "state");
  EXPECT_EQ(one(SearchPathDirectory::Caches, NSUserDomainMask), home / "cache");
  // Both masks together give one list with the user's folder before the local one, so a caller
  // that takes the first hit prefers the user's files.
  auto both = searchPathForDirectoriesInDomains(SearchPathDirectory::ApplicationSupport, NSUserDomainMask | NSLocalDomainMask);
  EXPECT_EQ(both, (std::vector<std::string>{home / "data", home / "sys1"}));
  // With false as the last argument the home prefix stays as a tilde instead of being expanded.
  EXPECT_EQ(searchPathForDirectoriesInDomains(SearchPathDirectory::ApplicationSupport, NSUserDomainMask, false).front(),
            "~/data");

  // Unset or relative XDG values fall back to the defaults under HOME.
  unsetenv("XDG_DATA_HOME");
  // The XDG rules accept absolute paths alone, so this value must count as unset and Preferences
  // must land in `.config`, not in a folder relative to the working directory.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(one(SearchPathDirectory::ApplicationSupport, NSUserDomainMask), home / ".local/share");
  EXPECT_EQ(one(SearchPathDirectory::Preferences, NSUserDomainMask), home / ".config");
  EXPECT_EQ(one(SearchPathDirectory::ApplicationSupport, NSLocalDomainMask), "/usr/local/share");
}

TEST(FileManagerTest, ListingSkipsHiddenEntriesAndDoesNotDescend) {
  TempHome home;
  auto& fm = FileManager::defaultManager();
  // The true flag creates missing parents, so one call makes luts, sub and deeper.
  ASSERT_TRUE(fm.createDirectoryAtPath(home / "luts/sub/deeper", true));
  // b.cube is created before a.cube, so the expected a, b order cannot be creation order. The dot
  // file must vanish from the listing, and inner.cube must not appear because it belongs to sub.
  for (const char* f : {"luts/b.cube", "luts/a.cube", "luts/.DS_Store", "luts/sub/inner.cube"}) std::ofstream(home / f) << "x";
  auto names = fm.contentsOfDirectoryAtPath(home / "luts");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.cube", "b.cube", "sub"}));
  Error e;
  EXPECT_FALSE(fm.contentsOfDirectoryAtPath(home / "nope", &e));
  EXPECT_EQ(e.code(), NSFileReadNoSuchFileError);
  bool isDir = false;
  EXPECT_TRUE(fm.fileExistsAtPath(home / "luts/sub", &isDir));
  EXPECT_TRUE(isDir);
  // Parent x does not exist and the flag is false, so nothing may be created on the way.
  EXPECT_FALSE(fm.createDirectoryAtPath(home / "x/y", false, &e));
  EXPECT_TRUE(fm.createDirectoryAtPath(home / "luts", false));  // existing folder is fine
  // Moving never replaces an existing item.
  EXPECT_FALSE(fm.moveItemAtPath(home / "luts/a.cube", home / "luts/b.cube", &e));
  // The refused move must also leave its source in place: the next move takes the same a.cube to a
  // free name.
  EXPECT_EQ(e.code(), NSFileWriteFileExistsError);
  EXPECT_TRUE(fm.moveItemAtPath(home / "luts/a.cube", home / "luts/c.cube"));
}

TEST(Trash, MovesIntoTheFreedesktopTrashAndReturnsTheNewPath) {
  TempHome home;
  auto& fm = FileManager::defaultManager();
  // The space and the percent sign are there for the info file, where they must be escaped; the
  // name in the files folder keeps them raw.
  std::string victim = home / "My LUT%.cube";
  std::ofstream(victim) << "LUT_3D_SIZE 2\n";
  std::string where;
  Error e;
  ASSERT_TRUE(fm.trashItemAtPath(victim, &where, &e)) << e.description();
  EXPECT_EQ(where, home / "data/Trash/files/My LUT%.cube");
  EXPECT_FALSE(fm.fileExistsAtPath(victim));
  EXPECT_TRUE(fm.fileExistsAtPath(where));
  // The info file pairs with the trashed item by name: the full file name, extension included,
  // plus `.trashinfo`.
  std::ifstream info(home / "data/Trash/info/My LUT%.cube.trashinfo");
  std::string l1, l2, l3;
  std::getline(info, l1);
  std::getline(info, l2);
  std::getline(info, l3);
  EXPECT_EQ(l1, "[Trash Info]");
  // The space becomes %20 and the percent sign %25, while the slashes stay as they are.
  EXPECT_EQ(l2, "Path=" + home.path() + "/My%20LUT%25.cube");
  // The time of deletion varies, so the form alone is checked: the 13-character prefix at position
  // 0, then a total of 13 + 19 = 32 characters.
  EXPECT_EQ(l3.rfind("DeletionDate=", 0), 0u);
  EXPECT_EQ(l3.size(), std::string("DeletionDate=2024-01-01T00:00:00").size());

  // A second item of the same name gets a fresh name; folders move whole.
  std::ofstream(victim) << "again";
  // The victim path is free again after the first move, so it can be refilled and trashed once
  // more. The number goes before the extension: `My LUT% 2.cube`.
  std::string second;
  ASSERT_TRUE(fm.trashItemAtPath(victim, &second));
  EXPECT_EQ(second, home / "data/Trash/files/My LUT% 2.cube");
  fm.createDirectoryAtPath(home / "Collection/inner", true);
  std::string folder;
  ASSERT_TRUE(fm.trashItemAtPath(home / "Collection", &folder));
  EXPECT_TRUE(fm.fileExistsAtPath(folder + "/inner"));
  // Putting it back (the undo of a delete) is a plain move.
  EXPECT_TRUE(fm.moveItemAtPath(folder, home / "Collection"));

  EXPECT_FALSE(fm.trashItemAtPath(home / "missing", &where, &e));
  // Trashing a missing item gives the general no-such-file code, unlike listing a missing folder,
  // which gives the read variant.
  EXPECT_EQ(e.code(), NSFileNoSuchFileError);
}

TEST(UserDefaultsTest, PersistentDomainsAreWholePlistFiles) {
  TempHome home;
  UserDefaults defs("com.quenlar.test");
  // A registered default answers while nothing is stored under the key; the stored 2.0 set below
  // then takes precedence over this 1.0.
  defs.registerDefaults({{"lutZoomLevel", Value(1.0)}});
  EXPECT_EQ(defs.doubleForKey("lutZoomLevel"), 1.0);
  defs.setObject(Value(dict({{"windowFrame", stringFromRect(makeRect(10, 20, 300, 400))}, {"splitPosition", 0.25}})),
                 "lutBrwoserDefaults");
  defs.setObject(2.0, "lutZoomLevel");
  EXPECT_EQ(defs.doubleForKey("lutZoomLevel"), 2.0);
  std::string path = home / "config/com.quenlar.test.plist";
  PropertyListFormat f{};
  auto onDisk = readPropertyListFile(path, &f);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(f, PropertyListFormat::Binary);
  // The rectangle went in as the text made by stringFromRect, so it is read back from the file as
  // a string.
  EXPECT_EQ((*onDisk)["lutBrwoserDefaults"]["windowFrame"].stringValue(), "{{10, 20}, {300, 400}}");
  // Another instance sees the same domain.
  UserDefaults other("com.quenlar.test");
  EXPECT_EQ(other.dictionaryForKey("lutBrwoserDefaults")["splitPosition"].doubleValue(), 0.25);
  defs.removeObjectForKey("lutZoomLevel");
  // The removal made through one instance is seen by the other. That instance never registered the
  // 1.0 default, so it falls to 0.0.
  EXPECT_EQ(other.doubleForKey("lutZoomLevel"), 0.0);
  // Domain names cannot leave the folder.
  Error e;
  // Joined to the config folder this name would resolve to `escape.plist` directly under home,
  // which is where the last check looks. Writing and reading must both refuse it.
  EXPECT_FALSE(defs.setPersistentDomain({}, "../escape", &e));
  EXPECT_FALSE(defs.persistentDomainForName("../escape"));
  EXPECT_FALSE(std::filesystem::exists(home / "escape.plist"));
}

TEST(BundleTest, InfoPlistResourcesAndExecutable) {
  TempHome home;
  std::string b = home / "DorvixFx.bundle";
  FileManager::defaultManager().createDirectoryAtPath(b + "/Contents/Resources/Help", true);
  writePropertyListFile(Value(dict({{"CFBundleIdentifier", "com.quenlar.DorvixFx"},
                                    {"CFBundleVersion", "1.2"},
                                    {"CFBundleExecutable", "DorvixFxPlugIn"}})),
                        b + "/Contents/Info.plist", PropertyListFormat::XML);
  std::ofstream(b + "/Contents/Resources/MaskEditorDoc.pdf") << "%PDF";
  std::ofstream(b + "/Contents/Resources/Help/STFennickTrackerHelp.pdf") << "%PDF";
  auto bundle = Bundle::bundleWithPath(b);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.quenlar.DorvixFx");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue(), "1.2");
  // The path is composed from CFBundleExecutable as Contents/Linux/, the name and `.so`. No such
  // file or folder was made here, so the answer does not depend on the code being present.
  EXPECT_EQ(bundle->executablePath(), b + "/Contents/Linux/DorvixFxPlugIn.so");
  EXPECT_EQ(bundle->pathForResource("MaskEditorDoc", "pdf"), b + "/Contents/Resources/MaskEditorDoc.pdf");
  EXPECT_EQ(bundle->pathForResource("STFennickTrackerHelp", "pdf", "Help"),
            b + "/Contents/Resources/Help/STFennickTrackerHelp.pdf");
  EXPECT_EQ(bundle->pathForResource("missing", "pdf"), "");
  // Contents/Info.plist does exist, so an empty result shows that a name may not climb out of
  // Resources, not that the file was missing.
  EXPECT_EQ(bundle->pathForResource("../Info", "plist"), "");
  // One, not two: the PDF in the Help folder is not counted, because subfolders are not searched.
  EXPECT_EQ(bundle->pathsForResourcesOfType("pdf").size(), 1u);
  EXPECT_FALSE(Bundle::bundleWithPath(home / "nope.bundle"));
}

TEST(TextFiles, EncodingDetection) {
  TempHome home;
  // Pairs the raw bytes with the encoding to be detected and the UTF-8 text to be returned. A
  // UTF-8 byte order mark is dropped from the text. The byte 8E cannot stand after `caf` in UTF-8,
  // so that case falls to Mac Roman, where it is é. The UTF-16 case gives its length of 6 because
  // its bytes include NULs.
  struct Case {
    std::string bytes;
    StringEncoding enc;
    std::string text;
  } cases[] = {
      {"plain", StringEncoding::ASCII, "plain"},
      {"caf\xC3\xA9", StringEncoding::UTF8, "caf\u00e9"},
      {"\xEF\xBB\xBFtitle", StringEncoding::UTF8, "title"},
      {"caf\x8E", StringEncoding::MacOSRoman, "caf\u00e9"},
      {std::string("\xFF\xFEh\0i\0", 6), StringEncoding::UTF16, "hi"},
  };
  for (auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read. Opening it again truncates what the previous case left.
    std::ofstream(home / "t.txt", std::ios::binary) << c.bytes;
    StringEncoding used{};
    auto s = readTextFile(home / "t.txt", &used);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.text);
    EXPECT_EQ(used, c.enc) << c.text;
  }
  std::ofstream(home / "bad.txt", std::ios::binary) << "caf\x8E";
  Error e;
  // The same bytes that readTextFile takes as Mac Roman are an error here: this reader does not
  // fall back to another encoding.
  EXPECT_FALSE(readUTF8File(home / "bad.txt", &e));
  EXPECT_EQ(e.code(), NSFileReadCorruptFileError);
}

TEST(TextFiles, MacRomanMatchesPythonsCodec) {
  if (!fndtest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  TempHome home;
  std::string all;
  // The counter is an int because a char could not reach the end value 0x100. The loop collects
  // the 128 bytes above ASCII.
  for (int c = 0x80; c < 0x100; ++c) all += char(c);
  std::string ours = macRomanToUTF8(all);
  int status = -1;
  // Python writes to the raw stdout buffer, so its own text encoding cannot change the bytes being
  // compared.
  std::string py = fndtest::python(home, "import sys; sys.stdout.buffer.write(bytes(range(128,256)).decode('mac_roman').encode('utf-8'))", "", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ours, py);
  bool lossless = false;
  // Going back must restore all 128 bytes, which also proves that no two of them map to the same
  // character.
  EXPECT_EQ(utf8ToMacRoman(ours, &lossless), all);
  EXPECT_TRUE(lossless);
  // This character has no place in Mac Roman. The flag is still true from the call before, so the
  // conversion has to write false itself.
  utf8ToMacRoman("\u4e2d", &lossless);
  EXPECT_FALSE(lossless);
}

TEST(Paths, PlatformStyleHelpers) {
  EXPECT_EQ(lastPathComponent("/a/b/c.cube"), "c.cube");
  // A trailing slash does not make an empty last component.
  EXPECT_EQ(lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(pathExtension("/a/b/c.tar.gz"), "gz");
  // A leading dot marks a hidden name, not an extension; of several dots, as in `c.tar.gz`, the
  // last one counts.
  EXPECT_EQ(pathExtension("/a/.hidden"), "");
  EXPECT_EQ(stringByDeletingPathExtension("/a/c.cube"), "/a/c");
  EXPECT_EQ(stringByDeletingLastPathComponent("/a/b"), "/a");
  EXPECT_EQ(stringByDeletingLastPathComponent("/a"), "/");
  // Slashes on both sides of the joint collapse into one.
  EXPECT_EQ(stringByAppendingPathComponent("/a/", "/b"), "/a/b");
}
