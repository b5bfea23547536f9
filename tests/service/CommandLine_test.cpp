/*
 * Checks ParseCommandLine against tables of argument lists. Each case compares which of the four
 * service switches are set and which administration command, operand, second value and --before
 * target are chosen. It also checks whether usageError is filled. Failures are labelled with the
 * first argument. An expected usage error only has to occur somewhere in the message, so the
 * message may carry more words around it.
 */
#include "service/CommandLine.h"

#include <gtest/gtest.h>

namespace sdr::service {
namespace {

TEST(CommandLine, SwitchesAnywhereAndEverythingElseIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    bool stop, uninstall, install, start;
    const char* usageError;  // part of the message; empty: none
  };
  const Case cases[] = {
      {{}, false, false, false, false, ""},
      {{"-i", "-r"}, false, false, true, true, ""},
      {{"-s", "-u"}, true, true, false, false, ""},
      {{"-ir"}, false, false, true, true, ""},  // letters combine, as getopt has them
      {{"-I"}, false, false, false, false, "unknown option -I"},
      {{"-x"}, false, false, false, false, "unknown option -x"},
      {{"-ix"}, false, false, true, false, "unknown option -x"},
      {{"/i"}, false, false, false, false, "unexpected argument /i"},
      {{"extra", "-i"}, false, false, true, false, "unexpected argument extra"},
      {{"status"}, false, false, false, false, "unexpected argument status"},
      {{"--i"}, false, false, false, false, "unknown option --i"},
      {{"-i", "--settings"}, false, false, true, false, "no other option"},
  };
  // All fields are checked even when a case is an error. "-ix" expects install already set by the
  // letter before the unknown x, and "extra", "-i" still sets install, so parsing goes on past the
  // first error instead of clearing the switches.
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    // An empty argument list has no front element, so the label falls back to "(none)" instead of
    // reading past the end.
    const std::string where = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(line.stop, c.stop) << where;
    EXPECT_EQ(line.uninstall, c.uninstall) << where;
    EXPECT_EQ(line.install, c.install) << where;
    EXPECT_EQ(line.start, c.start) << where;
    // The expected text is a C string, so emptiness is tested by its first character. Otherwise
    // find only requires the expected words inside the message, and the full message is printed on
    // failure.
    if (*c.usageError == '\0') {
      EXPECT_EQ(line.usageError, "") << where;
    } else {
      EXPECT_NE(line.usageError.find(c.usageError), std::string::npos)
          << where << ": " << line.usageError;
    }
  }
}

// parameters keeps the argument list exactly as given, including a value with a space and a
// trailing empty string, and stays empty when nothing was passed.
TEST(CommandLine, KeepsTheFirstParameterForTheElevatedRun) {
  EXPECT_EQ(ParseCommandLine({"-i", "-r"}).parameters, (std::vector<std::string>{"-i", "-r"}));
  EXPECT_EQ(ParseCommandLine({"--set", "UpdateHost=a b", ""}).parameters,
            (std::vector<std::string>{"--set", "UpdateHost=a b", ""}));
  EXPECT_TRUE(ParseCommandLine({}).parameters.empty());
  EXPECT_TRUE(ParseCommandLine({"--foreground"}).foreground);
  EXPECT_TRUE(ParseCommandLine({"--status"}).status);
}

// A second command still takes the admin field while flagging an error: "--get a --settings" ends
// as Settings but keeps operand a. --before is accepted on either side of --add-server, but alone
// or with --servers it is an error. A missing value or an extra one is an error too.
TEST(CommandLine, AdministrationCommandsTakeTheirValues) {
  struct Case {
    std::vector<std::string> args;
    AdminCommand admin;
    std::string operand, second, before;
    bool usageError;
  };
  const Case cases[] = {
      {{"--get", "SynchronizeInterval"}, AdminCommand::Get, "SynchronizeInterval", "", "", false},
      {{"--set", "A=b=c"}, AdminCommand::Set, "A=b=c", "", "", false},
      {{"--settings"}, AdminCommand::Settings, "", "", "", false},
      {{"--servers"}, AdminCommand::Servers, "", "", "", false},
      {{"--add-server", "h:1", "--before", "g"}, AdminCommand::AddServer, "h:1", "", "g", false},
      {{"--before", "g", "--add-server", "h"}, AdminCommand::AddServer, "h", "", "g", false},
      {{"--remove-server", "h"}, AdminCommand::RemoveServer, "h", "", "", false},
      {{"--move-server", "h", "up"}, AdminCommand::MoveServer, "h", "up", "", false},
      {{"--set-password", "manual"}, AdminCommand::SetPassword, "manual", "", "", false},
      {{"--help"}, AdminCommand::Help, "", "", "", false},
      {{"-h"}, AdminCommand::Help, "", "", "", false},
      {{"--sync"}, AdminCommand::Sync, "", "", "", false},
      {{"--move-server", "h", "down", "x"}, AdminCommand::MoveServer, "h", "down", "", true},
      {{"--version"}, AdminCommand::Version, "", "", "", false},
      {{"--get"}, AdminCommand::Get, "", "", "", true},
      {{"--move-server", "h"}, AdminCommand::MoveServer, "", "", "", true},
      {{"--get", "a", "--settings"}, AdminCommand::Settings, "a", "", "", true},
      {{"--before", "g", "--servers"}, AdminCommand::Servers, "", "", "g", true},
      {{"--before"}, AdminCommand::None, "", "", "", true},
      {{"--json"}, AdminCommand::None, "", "", "", true},
      {{"--status", "--get", "a"}, AdminCommand::Get, "a", "", "", true},
      {{"--unknown"}, AdminCommand::None, "", "", "", true},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    // Every case here has at least one argument, so front() always has an element to label with.
    const std::string where = c.args.front();
    EXPECT_EQ(line.admin, c.admin) << where;
    EXPECT_EQ(line.operand, c.operand) << where;
    EXPECT_EQ(line.second, c.second) << where;
    EXPECT_EQ(line.before, c.before) << where;
    EXPECT_EQ(!line.usageError.empty(), c.usageError) << where << ": " << line.usageError;
  }
  // --json alone is an error in the table above, but together with --status it sets json and
  // raises none.
  EXPECT_TRUE(ParseCommandLine({"--status", "--json"}).json);
  EXPECT_TRUE(ParseCommandLine({"--status", "--json"}).usageError.empty());
}

}  // namespace
}  // namespace sdr::service
