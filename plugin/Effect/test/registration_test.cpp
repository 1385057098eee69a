// Start-up: which effect bundles the principal registers with the host.
#include "registration/Registration.h"
#include "misc/Settings.h"
#include "engine_fixture.h"
#include "foundation/defaults.h"

#include <algorithm>

namespace enginetest {
namespace {

// Sorting makes comparisons independent of the order in which bundles are found. Repeated uuids
// are kept, so an effect registered twice would show up.
std::vector<std::string> registeredUUIDs(const fxhost::Host& host) {
  std::vector<std::string> out;
  for (const auto& e : host.effects()) out.push_back(e.description.uuid);
  std::sort(out.begin(), out.end());
  return out;
}

// The name given here is the configuration's own; the host shows the one from the plugin
// dictionary, which is why a test can pass "x".
fnd::Dictionary minimalConfig(const std::string& name) {
  return fnd::dict({{"Name", name}, {"ControlsRoot", fnd::Array{}}});
}

// Ten bundles are written and six uuids are expected: one is dropped for its version demand, one
// for the host, and one from each pair of duplicates.
TEST_F(EngineTest, RegistersExactlyTheBundlesThatPassTheRules) {
  writeBundle(userEffects(), "Plain", plugin("E0000000-0000-4000-8000-000000000014", "Plain"), minimalConfig("Plain"));
  auto newer = plugin("E0000000-0000-4000-8000-00000000000F", "Needs Newer");
  newer["minimumPlugInVersion"] = "99.0";
  writeBundle(userEffects(), "NeedsNewer", newer, minimalConfig("x"));
  auto hidden = plugin("E0000000-0000-4000-8000-00000000000B", "Hidden In FCP X");
  // The numbers are the host ids that hostAppIDForBundleIdentifier() returns: 6 for
  // com.apple.FinalCut, and 4 for com.apple.motionapp in the next bundle.
  hidden["hiddenInHosts"] = fnd::array({6});
  writeBundle(userEffects(), "Hidden", hidden, minimalConfig("x"));
  auto shownElsewhere = plugin("E0000000-0000-4000-8000-000000000017", "Hidden In Motion");
  shownElsewhere["hiddenInHosts"] = fnd::array({4});
  writeBundle(userEffects(), "Shown", shownElsewhere, minimalConfig("x"));
  // Duplicates: the newer version wins wherever it lives; the user's wins a tie.
  writeBundle(userEffects(), "DupOld", plugin("E0000000-0000-4000-8000-000000000006", "Dup 1.0", "filter", "1.0"),
              minimalConfig("old"));
  // The newer copy is put in the local folder on purpose: if the user's folder simply came first,
  // "Dup 1.0" would win.
  writeBundle(localEffects(), "DupNew", plugin("E0000000-0000-4000-8000-000000000006", "Dup 1.10", "filter", "1.10"),
              minimalConfig("new"));
  // Both copies have the default version 1.0, so only their place can decide.
  writeBundle(userEffects(), "TieUser", plugin("E0000000-0000-4000-8000-00000000001A", "Tie User"), minimalConfig("u"));
  writeBundle(localEffects(), "TieLocal", plugin("E0000000-0000-4000-8000-00000000001A", "Tie Local"),
              minimalConfig("l"));
  writeBundle(localEffects(), "Gen", plugin("E0000000-0000-4000-8000-000000000009", "Generator", "generator"),
              minimalConfig("g"));
  writeBundle(localEffects(), "Trans", plugin("E0000000-0000-4000-8000-00000000001B", "Transition", "transition"),
              minimalConfig("t"));
  // Not bundles: a folder without the extension, a file with it.
  fnd::FileManager::defaultManager().createDirectoryAtPath(userEffects() + "/NotABundle", true);
  // The extension alone must not be enough; this path is a plain file with three bytes in it.
  fnd::writeFile(userEffects() + "/file.bundle", fnd::Data{1, 2, 3});

  loadHost("com.apple.FinalCut");
  EXPECT_EQ(registeredUUIDs(*host),
            (std::vector<std::string>{"E0000000-0000-4000-8000-000000000006", "E0000000-0000-4000-8000-000000000009",
                                      "E0000000-0000-4000-8000-000000000014", "E0000000-0000-4000-8000-000000000017",
                                      "E0000000-0000-4000-8000-00000000001A", "E0000000-0000-4000-8000-00000000001B"}));
  // Duplicates share a uuid, so the list above cannot tell which copy was kept. The name can.
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-000000000006")->description.name, "Dup 1.10");
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-00000000001A")->description.name, "Tie User");
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-000000000014")->description.group, "Test Group");
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-000000000009")->description.kind, FxEffectKind::Generator);
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-00000000001B")->description.kind, FxEffectKind::Transition);
  EXPECT_EQ(host->effect("E0000000-0000-4000-8000-000000000014")->description.kind, FxEffectKind::Filter);

  // In Motion the other one is hidden instead.
  loadHost("com.apple.motionapp");
  // Only the two bundles with hiddenInHosts change sides; the same files on disk are read again by
  // a new host.
  auto ids = registeredUUIDs(*host);
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), "E0000000-0000-4000-8000-00000000000B"));
  EXPECT_FALSE(std::count(ids.begin(), ids.end(), "E0000000-0000-4000-8000-000000000017"));
}

// One good bundle lies among nine bad ones, each broken in its own way. Every bad one has to be
// named in the log, and none may keep the good one from loading.
TEST_F(EngineTest, SkipsBrokenBundlesWithAReasonAndKeepsRunning) {
  writeBundle(userEffects(), "Good", plugin("E0000000-0000-4000-8000-00000000000A", "Good"), minimalConfig("Good"));
  // These bytes are written as they stand, without encipher(), so the failure comes while the file
  // is being opened and not while a property list is being parsed.
  const fnd::Data garbage{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 8};
  writeBundle(userEffects(), "Corrupt", plugin("E0000000-0000-4000-8000-000000000004", "Corrupt"), fnd::Value(),
              probeComposition(), &garbage);
  const fnd::Data lying = [] {
    fnd::Data d = encipher(xml(minimalConfig("Lying")));
    // Just one byte of a properly enciphered file changes, so the passphrase and the rest of the
    // data are still right and the stated length is what gets it refused.
    d[d.size() - 2] = 0x7f;  // states more bytes than the block holds
    return d;
  }();
  writeBundle(userEffects(), "Lying", plugin("E0000000-0000-4000-8000-00000000000C", "Lying"), fnd::Value(),
              probeComposition(), &lying);
  // This one deciphers and parses without trouble; only its top-level type is wrong, an array
  // where a dictionary is needed.
  const fnd::Data notDict = encipher(xml(fnd::array({1, 2})));
  writeBundle(userEffects(), "NotDict", plugin("E0000000-0000-4000-8000-000000000010", "Not a dictionary"),
              fnd::Value(), probeComposition(), &notDict);
  // A bundle whose configuration file is missing.
  writeBundle(userEffects(), "Missing", plugin("E0000000-0000-4000-8000-00000000000D", "Missing"), minimalConfig("m"));
  // The bundle is written whole and then loses this one file, so nothing else about it can be the
  // reason for the skip.
  fnd::FileManager::defaultManager().removeItemAtPath(userEffects() +
                                                      "/Missing.bundle/Contents/Resources/Configuration.plist");
  // One that escapes its bundle through the configuration name.
  auto escaping = plugin("E0000000-0000-4000-8000-000000000007", "Escape");
  // Taken from Escape.bundle/Contents/Resources, three steps up reach the Effects folder, and the
  // path then names a configuration that exists and is valid. The bundle therefore has to be
  // refused for leaving its folder, not for a missing file.
  escaping["configuration"] = "../../../Good.bundle/Contents/Resources/Configuration.plist";
  writeBundle(userEffects(), "Escape", escaping, minimalConfig("e"));
  auto noType = plugin("E0000000-0000-4000-8000-000000000001", "Bad type", "wobbler");
  writeBundle(userEffects(), "BadType", noType, minimalConfig("b"));
  // The uuid names the effect's preset folder: one that is not a uuid could put presets anywhere.
  writeBundle(userEffects(), "Climbing", plugin("../../../../../../tmp/dorvix-preset-escape", "Climbing"),
              minimalConfig("c"));
  // Here a slash stands where the last hyphen belongs, and the next bundle has only the hyphens
  // right: its last group holds 11 digits, not 12. Both strings are 35 characters long, one short
  // of the required form.
  writeBundle(userEffects(), "Slashed", plugin("E0000000-0000-4000-8000/00000000000", "Slashed"), minimalConfig("s"));
  writeBundle(userEffects(), "Short", plugin("E0000000-0000-4000-8000-00000000000", "Short"), minimalConfig("s"));

  // The skip messages are written while the host loads, so the capture has to surround loadHost()
  // and end before the log is examined.
  testing::internal::CaptureStderr();
  loadHost();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(registeredUUIDs(*host), (std::vector<std::string>{"E0000000-0000-4000-8000-00000000000A"}));
  // The search is for the full path after the fixed prefix, so a message about one bundle cannot
  // count for another.
  for (const char* name :
       {"Corrupt", "Lying", "NotDict", "Missing", "Escape", "BadType", "Climbing", "Slashed", "Short"})
    EXPECT_NE(log.find(std::string("Skipping effect bundle ") + userEffects() + "/" + name + ".bundle"),
              std::string::npos)
        << name << "\n"
        << log;
  // These three reasons are looked for anywhere in the log. They tie the text to the kind of
  // failure but not to a certain bundle.
  EXPECT_NE(log.find("configuration is not a property-list dictionary"), std::string::npos);
  EXPECT_NE(log.find("truncated or states a wrong length"), std::string::npos);
  EXPECT_NE(log.find("is not of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"), std::string::npos) << log;
  // Being listed is not enough: the good effect must also give an instance after the others were
  // skipped.
  ASSERT_TRUE(make("E0000000-0000-4000-8000-00000000000A"));
}

TEST_F(EngineTest, RegistersTheExampleEffects) {
  const std::string target = userEffects();
  // Only the parent is made here, because the copy itself creates the Effects folder at target.
  fnd::FileManager::defaultManager().createDirectoryAtPath(fnd::stringByDeletingLastPathComponent(target), true);
  ASSERT_TRUE(fnd::FileManager::defaultManager().copyItemAtPath(DORVIX_EXAMPLE_EFFECTS, target));
  loadHost();
  // The list is exact, so adding or removing an example effect means changing it here as well.
  EXPECT_EQ(registeredUUIDs(*host),
            (std::vector<std::string>{"4F1C2A10-0000-4000-8000-00000000A001", "4F1C2A10-0000-4000-8000-00000000A002",
                                      "4F1C2A10-0000-4000-8000-00000000A003", "4F1C2A10-0000-4000-8000-00000000A004",
                                      "4F1C2A10-0000-4000-8000-00000000A005", "4F1C2A10-0000-4000-8000-00000000A007",
                                      "4F1C2A10-0000-4000-8000-00000000A031"}));
  for (const auto& e : host->effects()) {
    auto instance = make(e.description.uuid);
    ASSERT_TRUE(instance);
    fnd::Error error;
    auto out = instance->render(3, {}, &error);
    ASSERT_TRUE(out) << error.description();
    // A render can succeed and still have its errors drawn into the picture, as
    // RenderErrorsAreDrawnIntoTheOutput shows. The error count is therefore checked as well, and
    // buf supplies the text for the failure message.
    auto errors = plugInFunction<int (*)(FxPlugIn*, char*, int)>("DorvixEffectErrors");
    ASSERT_TRUE(errors);
    char buf[512];
    EXPECT_EQ(errors(instance->plugIn(), buf, sizeof buf), 0) << e.description.name << ": " << buf;
  }
}

TEST_F(EngineTest, BundlePassphraseComesFromTheGlobalSettings) {
  // The host's settings domain names another passphrase: bundles made with it open, the others not.
  const char* pass = "site specific passphrase";
  // The 6 at the end of the domain name is the host id of com.apple.FinalCut. The domain has to be
  // stored before loadHost(), since the bundles are opened during loading.
  ASSERT_TRUE(fnd::UserDefaults::standardUserDefaults().setPersistentDomain(
      fnd::dict({{dorvix::kBundleCipherPassphraseKey, pass}}), "com.quenlar.DorvixFx.GlobalSettings.6"));
  // Only the configuration is made with the site's passphrase. The composition beside it still
  // uses the default one, and the effect registers all the same, so registration does not hinge on
  // opening the composition.
  const fnd::Data config = encipher(xml(minimalConfig("Site")), pass);
  writeBundle(userEffects(), "Site", plugin("E0000000-0000-4000-8000-000000000018", "Site"), fnd::Value(),
              probeComposition(), &config);
  writeBundle(userEffects(), "Shipped", plugin("E0000000-0000-4000-8000-000000000016", "Shipped"),
              minimalConfig("Shipped"));
  // The bundle made with the default passphrase is expected to be skipped here; capturing keeps
  // its message out of the test output.
  testing::internal::CaptureStderr();
  loadHost("com.apple.FinalCut");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(registeredUUIDs(*host), (std::vector<std::string>{"E0000000-0000-4000-8000-000000000018"}));
  // Another host has its own domain and the shipped default.
  loadHost("com.apple.motionapp");
  // The result is the exact reverse: id 4 has no stored passphrase, so the default applies and the
  // site's bundle no longer opens.
  EXPECT_EQ(registeredUUIDs(*host), (std::vector<std::string>{"E0000000-0000-4000-8000-000000000016"}));
}

// The gate is checked when the plug-in itself is loaded, so a refused host sees no effects at all,
// however good the bundles are.
TEST_F(EngineTest, HostVersionGatesRefuseOlderHosts) {
  // A copy of the plug-in whose Info.plist asks Final Cut Pro X for 10.4 or later.
  const std::string copy = root + "/Gated.bundle";
  // The Info.plist is about to be altered, and the built bundle is shared with the other tests, so
  // the change is made in a copy inside the temporary folder.
  ASSERT_TRUE(fnd::FileManager::defaultManager().copyItemAtPath(plugInBundle(), copy));
  auto info = fnd::readPropertyListFile(copy + "/Contents/Info.plist");
  ASSERT_TRUE(info && info->isDictionary());
  fnd::Dictionary d = *info->dictionary();
  // Keys are host ids written as strings. There is no entry for 4, so Motion 5.0 loads although
  // 5.0 is below 10.4.
  d["MinimumHostVersions"] = fnd::dict({{"6", "10.4"}});
  ASSERT_TRUE(fnd::writePropertyListFile(d, copy + "/Contents/Info.plist", fnd::PropertyListFormat::XML));
  writeBundle(userEffects(), "Plain", plugin("E0000000-0000-4000-8000-000000000014", "Plain"), minimalConfig("Plain"));
  // 10.4 itself is accepted, so the bound is inclusive. 10.10 has to count as later than 10.4,
  // which comparing the versions as text or as decimal fractions would get wrong.
  struct Case {
    const char* bundleId;
    const char* version;
    bool loads;
  } cases[] = {{"com.apple.FinalCut", "10.3.4", false},
               {"com.apple.FinalCut", "10.4", true},
               {"com.apple.FinalCut", "10.10", true},
               {"com.apple.motionapp", "5.0", true}};
  for (const auto& c : cases) {
    fxhost::HostIdentity id;
    id.bundleIdentifier = c.bundleId;
    id.version = c.version;
    // A host of its own for each case, not loadHost(), because that helper asserts that loading
    // succeeds and here one case must fail.
    fxhost::Host h(id);
    testing::internal::CaptureStderr();
    fnd::Error error;
    EXPECT_EQ(h.loadBundle(copy, &error), c.loads) << c.bundleId << " " << c.version;
    testing::internal::GetCapturedStderr();
    // The single effect is "Plain"; a refused load must leave nothing registered.
    EXPECT_EQ(h.effects().size(), c.loads ? 1u : 0u);
  }
}

// Identifiers match by their beginning, as com.apple.FinalCutTrial giving 6 shows. The longer
// FinalCutApp and FinalCutExpress also begin with com.apple.FinalCut, so they have to be tried
// before it or they would come out as 6 too. An unknown or empty identifier gives -1.
TEST(Registration, HostIdentificationFirstMatchWins) {
  struct Case {
    const char* id;
    int app;
  } cases[] = {{"com.apple.FinalCutApp", 2}, {"com.apple.FinalCutExpress", 3},
               {"com.apple.motionapp", 4},   {"com.apple.Compressor", 5},
               {"com.apple.FinalCut", 6},    {"com.apple.FinalCutTrial", 6},
               {"com.example.other", -1},    {"", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(ComQuenlarFxDorvixFxRegistration::hostAppIDForBundleIdentifier(c.id), c.app) << c.id;
}

// The result must be exactly 1, 0 or -1. Missing parts count as zero, so "1.2" equals "1.2.0" and
// an empty version equals "0". Leading zeros carry no weight: the last case compares 2 with 3. The
// number 18446744073709551617 is 2 to the 64th plus 1 and would wrap to 1 in 64 bits, making a
// false tie with "1.1"; 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(Registration, VersionsCompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.10", "1.9", 1},
               {"1.2", "1.2.0", 0},
               {"2", "10", -1},
               {"1.2.3", "1.2.4", -1},
               {"", "0", 0},
               // Long digit runs compare as numbers without overflowing.
               {"99999999999999999999", "1", 1},
               {"1.18446744073709551617", "1.1", 1},
               {"9223372036854775808", "9223372036854775807", 1},
               {"0001.02", "1.2", 0},
               {"1.00000000000000000000000000000000000000002", "1.3", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(ComQuenlarFxDorvixUtilities::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST_F(EngineTest, SettingsAreWrittenBackWhole) {
  // The controller keeps a cached copy that outlives a test, while SetUp() has just moved the
  // folders, so the cache is renewed first.
  ComQuenlarFxSettingsController::reload();
  EXPECT_TRUE(ComQuenlarFxSettingsController::defaultDataForKey("a").isNull());
  ComQuenlarFxSettingsController::setDefaultData(1, "a");
  ComQuenlarFxSettingsController::setDefaultData("two", "b");
  // A null value does not act as a removal: "a" must still be 1 in the stored domain below.
  ComQuenlarFxSettingsController::setDefaultData(fnd::Value(), "a");  // ignored
  ComQuenlarFxSettingsController::setDefaultData(3, "");              // ignored
  // Reading through UserDefaults goes around the controller's cache and shows what was really
  // stored, both keys together and nothing from the ignored calls.
  auto stored =
      fnd::UserDefaults::standardUserDefaults().persistentDomainForName(ComQuenlarFxSettingsController::domainName());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, fnd::dict({{"a", 1}, {"b", "two"}}));
  // After this reload the value has to come from the stored domain and not from the copy that
  // setDefaultData() changed.
  ComQuenlarFxSettingsController::reload();
  EXPECT_EQ(ComQuenlarFxSettingsController::defaultDataForKey("b").stringValue(), "two");
  EXPECT_TRUE(ComQuenlarFxSettingsController::defaultDataForKey("").isNull());
}

TEST_F(EngineTest, SettingsThatCannotBeReadAreNotOverwritten) {
  auto& defaults = fnd::UserDefaults::standardUserDefaults();
  const std::string domain = ComQuenlarFxSettingsController::domainName();
  const std::string path = fnd::UserDefaults::pathForDomain(domain);
  ASSERT_TRUE(defaults.setPersistentDomain(fnd::dict({{"a", 1}, {"b", 2}}), domain));
  ComQuenlarFxSettingsController::reload();
  // This read makes sure the cache holds good values before the file is damaged. Without it the
  // next step would not show how a cached copy and a corrupt file work together.
  ASSERT_EQ(ComQuenlarFxSettingsController::defaultDataForKey("a").intValue(), 1);

  // Corrupted behind the cached copy: the change starts afresh, the corrupt bytes are kept aside.
  fnd::writeFile(path, fnd::Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 9, 9, 9});
  EXPECT_TRUE(ComQuenlarFxSettingsController::setDefaultData(3, "c"));
  // Neither "a" nor "b" comes back, so a change is applied to what is on disk at that moment, not
  // to the cached values.
  EXPECT_EQ(defaults.persistentDomainForName(domain), fnd::dict({{"c", 3}}));
  EXPECT_EQ(fnd::readFile(path + ".corrupt"), (fnd::Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 9, 9, 9}));

  // A domain that exists but cannot be read (here a folder in its place) is refused, not replaced.
  fnd::FileManager::defaultManager().removeItemAtPath(path);
  // The inner folder is there to be missed: had the write replaced whatever lies at path, "kept"
  // would be gone.
  fnd::FileManager::defaultManager().createDirectoryAtPath(path + "/kept", true);
  ComQuenlarFxSettingsController::reload();
  EXPECT_FALSE(ComQuenlarFxSettingsController::setDefaultData(4, "d"));
  EXPECT_TRUE(fnd::FileManager::defaultManager().fileExistsAtPath(path + "/kept"));
  // A refused change must not stay in memory either, or the caller would read back a value that
  // was never stored.
  EXPECT_TRUE(ComQuenlarFxSettingsController::defaultDataForKey("d").isNull());
}

}  // namespace
}  // namespace enginetest
