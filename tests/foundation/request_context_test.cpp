/*
 * Checks how settings are read from environment variables and how request contexts share the state
 * of their session. The settings test sets the variables for one table row at a time, reads them
 * once and compares each field. The context tests copy a context, change something through one
 * copy and look at it through the other: the read flag belongs to the copy, while the session's
 * cells and its map of Lua instances are common to both.
 */
#include "foundation/request_context.h"

#include <gtest/gtest.h>

#include "foundation/lanternhop_exception.h"
#include "support/temp_dir.h"

namespace lanternhop {
namespace {

using testing::ScopedEnv;

// One setting of the three variables, where a null pointer means unset. The expected flags are
// given by position, so reordering the fields of EnvironmentSettings would shift them without a
// compile error.
struct EnvCase {
  const char* listen_public;
  const char* actionbar;
  const char* launch;
  EnvironmentSettings expected;
  const char* why;
};

// A public listener changes the defaults of the four local-only flags and of the browser launch,
// but not of the action bar. An explicit "1" for the launch still wins over that changed default.
TEST(EnvironmentSettingsTest, ReadsOnlyExactOneAndZero) {
  EnvCase cases[] = {
      {nullptr, nullptr, nullptr, {true, true, true, true, true, false, true}, "all unset: defaults"},
      {"1", nullptr, nullptr, {true, false, false, false, false, true, false}, "public turns local-only off"},
      {"0", "0", "1", {false, true, true, true, true, false, true}, "explicit values"},
      {" 1", "true", "yes", {true, true, true, true, true, false, true}, "near misses take the default"},
      {"1", "", "1", {true, false, false, false, false, true, true}, "launch may be forced on"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LANTERNHOP_LISTEN_PUBLIC", c.listen_public);
    ScopedEnv b("LANTERNHOP_STORE_STATE_IN_ACTIONBAR", c.actionbar);
    ScopedEnv d("LANTERNHOP_LAUNCH_BROWSER", c.launch);
    // Kept unset so that a value on the machine running the test cannot change storeStateLocally.
    ScopedEnv e("LANTERNHOP_STORE_STATE_LOCALLY", nullptr);
    EnvironmentSettings s = read_environment_settings();
    const EnvironmentSettings& x = c.expected;
    EXPECT_EQ(s.storeStateInActionbar, x.storeStateInActionbar) << c.why;
    EXPECT_EQ(s.storeStateLocally, x.storeStateLocally) << c.why;
    EXPECT_EQ(s.logPageLoads, x.logPageLoads) << c.why;
    EXPECT_EQ(s.localOnlySetting3, x.localOnlySetting3) << c.why;
    EXPECT_EQ(s.localOnlySetting4, x.localOnlySetting4) << c.why;
    EXPECT_EQ(s.listenPublic, x.listenPublic) << c.why;
    EXPECT_EQ(s.launchBrowser, x.launchBrowser) << c.why;
  }
}

// Builds a context with fresh session data; the flag decides whether read_state_store will hand
// out the state.
RefType make_context(bool can_read_state) {
  RefType ref;
  ref.otherRefs.sessionData = make_session_data(Time{}, nullptr);
  ref.canReadState = can_read_state;
  return ref;
}

TEST(RequestContextTest, CopiesShareCells) {
  RefType a = make_context(true);
  RefType b = a;
  b.canReadState = false;  // a new context value; the session's cells stay shared
  StateStoreValue v;
  v.identity.characterName = "Hero";
  refSessionData(b).stateStore.set(v);
  EXPECT_EQ(read_state_store(a).get().identity.characterName, "Hero");
  OneShot<JsonValue> fresh;
  refSessionData(a).apiStatusSlot.set(fresh);
  // same_slot asks whether both are the same slot, not whether they hold equal values; nothing was
  // ever put into fresh.
  EXPECT_TRUE(refSessionData(b).apiStatusSlot.get().same_slot(fresh));
  // A new session starts with both counts at -1, which cannot be mistaken for a real count of
  // zero.
  EXPECT_EQ(refSessionData(a).serverStoreCount.get(), (std::pair<std::int64_t, std::int64_t>{-1, -1}));
}

TEST(RequestContextTest, ReadingStateNeedsTheFlag) {
  RefType ref = make_context(false);
  try {
    // With the flag off this must raise before giving out the cell; if it returns, FAIL on the
    // next line reports it.
    read_state_store(ref);
    FAIL();
  } catch (const LanternhopException& e) {
    EXPECT_EQ(e.text(), "Internal error: Invalid state while trying to read");
  }
}

TEST(RequestContextTest, ClearLuaInstancesEmptiesTheSharedMap) {
  RefType a = make_context(true);
  RefType b = a;
  // A null instance is enough here, because only the presence of the entry is checked. It is added
  // through one copy and cleared through the other.
  refSessionData(a).luaInstances.lock()->instances[LuaInstanceKey{true, "x.lua", ScriptRequestKind::PROCESS}] = nullptr;
  clear_lua_instances(b);
  EXPECT_TRUE(refSessionData(a).luaInstances.lock()->instances.empty());
}

}  // namespace
}  // namespace lanternhop
