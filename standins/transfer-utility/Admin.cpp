// "admin" verbs: set up a server state for tests and the demo, and dump it.
#include "standins/transfer-utility/Arguments.h"
#include "standins/transfer-utility/Catalog.h"
#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Config.h"
#include "standins/transfer-utility/Faults.h"
#include "standins/transfer-utility/Utility.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

namespace {
int fail(const std::string& why) {
    std::fprintf(stderr, "admin: %s\n", why.c_str());
    return 1;
}
}  // namespace

int adminMain(const std::vector<std::string>& args) {
    if (args.empty()) return fail("verb required (init, add-account, set-account, add-device, add-fault, dump)");
    std::string verb = args[0];
    std::map<std::string, std::string> opt;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!startsWith(a, "--")) return fail("unexpected argument " + a);
        size_t eq = a.find('=');
        opt[a.substr(0, eq)] = eq == std::string::npos ? "" : a.substr(eq + 1);
    }
    std::string root = opt["--state-root"];
    if (root.empty()) return fail("--state-root is required");

    if (verb == "init") {
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + root);
        ServerInfo s;
        s.names = splitList(opt.count("--names") ? opt["--names"] : "cxzeb.standin.test,localhost", ',');
        s.ips = splitList(opt.count("--ips") ? opt["--ips"] : "127.0.0.9", ',');
        if (opt.count("--open-ports")) s.openPorts = splitList(opt["--open-ports"], ',');
        s.refusedPorts = splitList(opt["--refused-ports"], ',');
        s.unreachablePorts = splitList(opt["--unreachable-ports"], ',');
        if (!writeWholeFile(root + "/server.conf", serverInfoText(s), 0600)) return fail("cannot write server.conf");
        std::string why;
        if (!Catalog::open(root, &why)) return fail(why);
        return 0;
    }
    std::string why;
    auto cat = Catalog::open(root, &why);
    if (!cat) return fail(why);

    if (verb == "add-account") {
        Account a;
        a.name = opt["--user"];
        if (a.name.empty()) return fail("--user is required");
        std::string password = secretFromArgument(opt["--password-file"]);
        if (password.empty()) return fail("--password-file must name a file with the password");
        a.salt = randomHex(16);
        a.passwordHash = secretHash(a.salt, password);
        a.kind = std::atoi(opt.count("--kind") ? opt["--kind"].c_str() : "0");
        a.quota = std::strtoll(opt.count("--quota") ? opt["--quota"].c_str() : "0", nullptr, 10);
        if (opt.count("--status")) a.status = opt["--status"];
        if (opt.count("--key-type")) a.keyType = opt["--key-type"];
        if (a.keyType == "PRIVATE") {
            std::string key = secretFromArgument(opt["--pvt-key"]);
            if (key.empty()) return fail("--pvt-key must name a file with the key");
            a.keyHash = secretHash(a.salt, key);
        }
        return cat->putAccount(a) ? 0 : fail("cannot store the account");
    }
    if (verb == "set-account") {
        std::string user = opt["--user"];
        if (opt.count("--status") && !cat->setAccountStatus(user, opt["--status"])) return fail("no account " + user);
        if (opt.count("--quota") && !cat->setAccountQuota(user, std::strtoll(opt["--quota"].c_str(), nullptr, 10)))
            return fail("no account " + user);
        // Settings the account queries answer with: --hlimit= --dedup-enabled=0|1 --db-type= --n-acc=
        // --db-size= --rc-id= --last-recreate-ns= --upload-rate=<bytes/s>
        for (auto& [name, value] : opt) {
            if (name == "--state-root" || name == "--user" || name == "--status" || name == "--quota") continue;
            std::string column = name.substr(2);
            for (char& c : column)
                if (c == '-') c = '_';
            if (!cat->setAccountSetting(user, column, value)) return fail("cannot set " + name + " of " + user);
        }
        return 0;
    }
    if (verb == "add-device") {
        Device d;
        d.account = opt["--user"];
        d.id = opt["--device-id"];
        d.nickName = opt["--nick-name"];
        d.deleted = opt.count("--deleted") != 0;
        d.uid = opt["--uid"];
        d.os = opt["--os"];
        d.loc = opt["--location"];
        d.serverRoot = opt.count("--server-root") ? opt["--server-root"] : d.id;
        d.ip = opt["--ip"];
        d.ctime = std::strtoll(opt["--ctime"].c_str(), nullptr, 10);
        if (d.account.empty() || d.id.empty()) return fail("--user and --device-id are required");
        if (!cat->account(d.account)) return fail("no account " + d.account);
        return cat->putDevice(d) ? 0 : fail("cannot store the device");
    }
    if (verb == "add-fault") {
        std::string rule = opt["--rule"];
        if (!parseFaultRule(rule)) return fail("malformed rule: " + rule);
        int fd = ::open((root + "/faults").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return fail("cannot open the fault file");
        rule += "\n";
        bool ok = ::write(fd, rule.data(), rule.size()) == ssize_t(rule.size());
        ::close(fd);
        return ok ? 0 : fail("cannot write the fault file");
    }
    if (verb == "dump") {
        std::string text = cat->dump(opt["--user"]);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return fail("unknown verb " + verb);
}

}  // namespace cx::standin
