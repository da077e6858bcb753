// rackctl on an instance root of another user: the verbs that write its store or reach
// its agent refuse, say whose root it is and how to run them as that user, and change
// nothing; the members of the owner's group read it (verbs, scrapes), everyone else is
// told who may.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exporter/exporter_process.h"
#include "host_process.h"
#include "test_support.h"

namespace {

using racktest::Contains;

TEST(RackctlAccess, WritesToAnotherUsersRootSayWhoseItIsAndChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the root to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  racktest::TempRoot root;
  ASSERT_EQ(0, ::chown(root.path().c_str(), nobody->pw_uid, nobody->pw_gid));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"set", "1", "off"}, 4},  // the agent's section is its user's: no agent would answer
      {{"config", "set", "timeout", "2min"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {racktest::BinDir() + "/rackctl", "--root", root.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line = "rackctl --root " + root.path();
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(c.status, racktest::RunProcess(argv, {}, 30000, &out)) << out;
    EXPECT_TRUE(Contains(out, "belongs to user nobody")) << out;
    EXPECT_TRUE(Contains(out, "runuser -u nobody -- " + line)) << out;
    struct stat st;
    EXPECT_NE(0, ::stat((root.path() + "/system.db").c_str(), &st)) << "a store was written";
    EXPECT_NE(0, ::stat((root.path() + "/run").c_str(), &st)) << "the root was touched";
  }
}

// Another user's view of the root: setpriv runs each command as that user, with only
// the groups given.
struct Identity {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;

  std::vector<std::string> Prefix() const {
    std::string list;
    for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
    std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(gid)};
    prefix.push_back(list.empty() ? "--clear-groups" : "--groups=" + list);
    return prefix;
  }
  int Rackctl(const std::string& root, const std::vector<std::string>& args,
              std::string* out) const {
    std::vector<std::string> argv = Prefix();
    argv.insert(argv.end(), {hosttest::RackctlPath(), "--root", root});
    argv.insert(argv.end(), args.begin(), args.end());
    return racktest::RunProcess(argv, {}, 60000, out);
  }
  // One request line on the control socket, sent by a process of this user.
  std::string Ask(const std::string& root, const std::string& line) const {
    int out[2];
    if (::pipe(out) != 0) return "";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      std::string reply;
      if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
          ::setuid(uid) == 0)
        racktest::AskSocket(root + "/run/rack-host.sock", line + "\n", 20000, &reply);
      (void)!::write(out[1], reply.data(), reply.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      reply.append(buffer, size_t(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return reply;
  }
};

Identity User(const char* name, bool inGroupOf, gid_t group) {
  const passwd* p = ::getpwnam(name);
  if (p == nullptr) return {name, uid_t(-1), gid_t(-1), {}};
  Identity id{name, p->pw_uid, p->pw_gid, {}};
  if (inGroupOf) id.groups.push_back(group);
  return id;
}

TEST(RackctlAccess, TheOwnersGroupReadsTheRootAndOnlyTheOwnerChangesIt) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run processes as other users";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const gid_t shared = nobody->pw_gid;
  const group* g = ::getgrgid(shared);
  ASSERT_NE(nullptr, g);
  const std::string groupName = g->gr_name;
  const Identity owner{"nobody", nobody->pw_uid, shared, {}};
  const Identity member = User("daemon", true, shared);
  const Identity outsider = User("bin", false, shared);
  ASSERT_NE(uid_t(-1), member.uid);
  ASSERT_NE(uid_t(-1), outsider.uid);

  racktest::TempRoot scratch;
  // The root as the service's unit creates it: the user's, 0750, its group's to read.
  const std::string root = scratch.path() + "/root";
  ASSERT_EQ(0, ::chmod(scratch.path().c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0750));
  ASSERT_EQ(0, ::chown(root.c_str(), owner.uid, shared));
  std::vector<std::string> hostArgs = owner.Prefix();
  hostArgs.insert(hostArgs.end(),
                  {hosttest::HostPath(), "--root", root, "--foreground", "--time-scale", "0.2"});
  racktest::ChildProcess host(hostArgs, {}, scratch.path() + "/rack-host.log");
  ASSERT_TRUE(hosttest::WaitFor([&] {
    std::string out;
    if (owner.Rackctl(root, {"status", "--json"}, &out) != 0) return false;
    nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
    return status.is_object() && status["poll"].is_object() &&
           status["poll"].value("publications", 0) > 0;
  })) << host.Log();

  const std::string owners = "belongs to user nobody";
  const std::string readers = "only nobody and the members of group " + groupName + " may read it";
  const struct {
    const Identity* who;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {&member, {"status"}, 0, "running"},
      {&member, {"show"}, 0, "Overall condition"},
      {&member, {"check"}, 0, "RACK OK"},
      {&member, {"events"}, 0, ""},
      {&member, {"reports"}, 0, ""},
      {&member, {"poll"}, 1, owners},
      {&member, {"pause"}, 1, owners},
      {&member, {"stop"}, 1, owners},
      {&member, {"config", "set", "timeout", "2min"}, 1, owners},
      {&outsider, {"status"}, 1, readers},
      {&outsider, {"show"}, 1, readers},
      {&outsider, {"check"}, 3, "RACK UNKNOWN - the instance root " + root + " " + owners},
      {&outsider, {"events"}, 1, "runuser -u nobody -- rackctl --root " + root + " events"},
  };
  for (const auto& c : cases) {
    std::string line = c.who->name;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(c.status, c.who->Rackctl(root, c.args, &out)) << out;
    EXPECT_TRUE(Contains(out, c.says)) << out;
  }

  // The socket itself refuses the group what rackctl would not send.
  EXPECT_TRUE(Contains(member.Ask(root, "status"), "\"ok\":true")) << member.Ask(root, "status");
  for (const char* verb : {"poll", "pause", "resume", "reload", "stop"}) {
    SCOPED_TRACE(verb);
    std::string reply = member.Ask(root, verb);
    EXPECT_TRUE(Contains(
        reply, "only user nobody, who runs this rack-host, may ask for " + std::string(verb)))
        << reply;
  }
  EXPECT_TRUE(outsider.Ask(root, "status").empty()) << "the socket is the owner's and its group's";

  {
    // A scrape served by an exporter of the group.
    exptest::RunningExporter exporter(root, scratch.path(), {}, member.Prefix());
    ASSERT_NE(0, exporter.port()) << exporter.child().Log();
    EXPECT_EQ("1", exptest::SampleValue(exptest::Scrape(exporter.port()), "rack_up"))
        << exporter.child().Log();
  }

  std::string out;
  EXPECT_EQ(0, owner.Rackctl(root, {"status"}, &out)) << out;
  EXPECT_TRUE(Contains(out, "running")) << "a refused pause paused: " << out;
  EXPECT_EQ(0, owner.Rackctl(root, {"stop"}, &out)) << out;
  EXPECT_EQ(0, host.Wait()) << host.Log();
  // With no process left on the store, its group still reads it.
  EXPECT_EQ(0, member.Rackctl(root, {"show"}, &out)) << out;
  EXPECT_TRUE(Contains(out, "Overall condition")) << out;
}

}  // namespace
