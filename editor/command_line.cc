/*
 * Turns orvconf's argv into a command_record. parse_command_line sends -Q to apply_field_setting,
 * letters listed in word_options to apply_word, and every other letter to apply_value, which first
 * tries the session field table. Word options fill the object and the sub-command, each guarded by
 * a predicate on what is already chosen, so the object word must come first: -key -gen is
 * accepted, -gen -key is not. A final check requires an object or -listall/-viewall. decimal_value
 * clamps numbers to int, and usage_text assembles the help.
 */
#include "editor/command_line.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "editor/option_scanner.h"

namespace orv {

namespace {

// A word option is a letter whose argument must be the rest of the word (-cert = -c ert).
struct word_option {
    // The letter the scanner returns; c, l and v each appear in two rows.
    char letter;
    // The argument must equal this exactly, so -cert reaches the parser as letter c with argument
    // "ert", and -certs matches no row.
    const char* rest;
    // Checked against the record before the row applies; false rejects the whole command line.
    bool (*allowed)(const command_record&);
    object_kind object;  // none: the word chooses a sub-command
    // none in the rows that choose an object.
    sub_command command;
};

// Object words apply only while no object is chosen, so -key -cert is rejected.
bool no_object(const command_record& r) { return r.object == object_kind::none; }
// -list and -delete need an object already chosen and no sub-command yet.
bool object_without_command(const command_record& r) {
    return r.object != object_kind::none && r.command == sub_command::none;
}
// -listall and -viewall stand alone: any earlier object or sub-command rejects them.
bool nothing_chosen(const command_record& r) { return r.object == object_kind::none && r.command == sub_command::none; }
// -view applies only to certificates, roots, sessions and CRLs.
bool viewable_without_command(const command_record& r) {
    return (r.object == object_kind::certificate || r.object == object_kind::root || r.object == object_kind::session ||
            r.object == object_kind::crl) &&
           r.command == sub_command::none;
}
// -insert applies to every object kind except key.
bool insertable_without_command(const command_record& r) {
    return r.object != object_kind::none && r.object != object_kind::key && r.command == sub_command::none;
}
// -gen and -Req are accepted only right after -key.
bool key_without_command(const command_record& r) {
    return r.object == object_kind::key && r.command == sub_command::none;
}

// Rows sharing a letter are told apart by rest: -list gives l with "ist", -listall gives l with
// "istall", and -lis matches neither.
constexpr word_option word_options[] = {
    {'k', "ey", no_object, object_kind::key, sub_command::none},
    {'c', "ert", no_object, object_kind::certificate, sub_command::none},
    {'c', "rl", no_object, object_kind::crl, sub_command::none},
    {'r', "oot", no_object, object_kind::root, sub_command::none},
    {'s', "ession", no_object, object_kind::session, sub_command::none},
    {'p', "artner", no_object, object_kind::partner, sub_command::none},
    {'l', "ist", object_without_command, object_kind::none, sub_command::list},
    {'l', "istall", nothing_chosen, object_kind::none, sub_command::list_all},
    {'v', "iew", viewable_without_command, object_kind::none, sub_command::view},
    {'v', "iewall", nothing_chosen, object_kind::none, sub_command::view_all},
    {'d', "elete", object_without_command, object_kind::none, sub_command::remove},
    {'i', "nsert", insertable_without_command, object_kind::none, sub_command::insert},
    {'g', "en", key_without_command, object_kind::none, sub_command::generate},
    {'R', "eq", key_without_command, object_kind::none, sub_command::request},
};

// Letters found here are handled only by apply_word and never reach apply_value.
bool is_word_letter(int letter) {
    for (const word_option& w : word_options) {
        if (w.letter == letter) return true;
    }
    return false;
}

// The first row matching both letter and rest decides. A failed predicate returns false at once,
// and no match also returns false.
bool apply_word(int letter, const char* argument, command_record& rec) {
    for (const word_option& w : word_options) {
        if (w.letter != letter || std::strcmp(w.rest, argument) != 0) continue;
        if (!w.allowed(rec)) return false;
        // A row changes only the field it names, so an object word keeps the sub-command and a
        // command word keeps the object.
        if (w.object != object_kind::none) rec.object = w.object;
        if (w.command != sub_command::none) rec.command = w.command;
        return true;
    }
    return false;
}

// -y chooses both the object and the sub-command at once.
bool apply_replace_password(command_record& rec) {
    // Refused only when an object and a sub-command are both set; a lone earlier choice is
    // overwritten with password / replace_password.
    if (rec.object != object_kind::none && rec.command != sub_command::none) return false;
    rec.object = object_kind::password;
    rec.command = sub_command::replace_password;
    return true;
}

// A session option sets its field: a flag without argument, a number in decimal, a text as given.
bool apply_session_value(int letter, const char* arg, session_options& s) {
    // The first row whose option equals the letter wins, and its index i is also the slot in texts
    // and numbers.
    for (size_t i = 0; i < session_field_count; ++i) {
        const session_field& f = session_fields[i];
        if (f.option != letter) continue;
        switch (f.kind) {
            case field_kind::text: s.texts[i] = arg; break;
            // A flag becomes 1 whatever arg holds.
            case field_kind::flag: s.numbers[i] = 1; break;
            case field_kind::number: s.numbers[i] = decimal_value(arg); break;
        }
        return true;
    }
    // False lets apply_value try its own letters.
    return false;
}

// -Q KEY=VALUE: the session field KEY, as its own option would set it (a flag to its value, 0 or
// not). False with `diagnostic` set when the text names no field.
bool apply_field_setting(const char* arg, session_options& s, std::string& diagnostic) {
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c".
    const char* eq = std::strchr(arg, '=');
    std::string key(arg, eq ? static_cast<size_t>(eq - arg) : std::strlen(arg));
    // The lookup happens only when there is an '='.
    const session_field* f = eq ? session_field_by_key(key.c_str()) : nullptr;
    if (!eq) {
        diagnostic = "orvconf: -Q takes KEY=VALUE, not " + std::string(arg) + "\n";
        return false;
    }
    if (!f) {
        diagnostic = "orvconf: -Q: no session field is named " + key + "\n";
        return false;
    }
    // The pointer difference is the row index, the same slot the option letter would fill.
    size_t i = static_cast<size_t>(f - session_fields);
    switch (f->kind) {
        case field_kind::text: s.texts[i] = eq + 1; break;
        // Any non-zero decimal stores 1 (5 gives 1), while a non-numeric value reads as 0.
        case field_kind::flag: s.numbers[i] = decimal_value(eq + 1) != 0; break;
        case field_kind::number: s.numbers[i] = decimal_value(eq + 1); break;
    }
    return true;
}

bool apply_value(int letter, char* arg, command_record& rec) {
    // Session field letters are tried first, so such a letter never reaches the switch below.
    if (apply_session_value(letter, arg, rec.session)) return true;
    switch (letter) {
        case 'f': rec.config_path = arg; break;
        case 'N': rec.name = arg; break;
        case 'I':
        // -I and -O share one field, and the later one wins.
        case 'O': rec.cert_file = arg; break;
        case 'S': rec.random_files = arg; break;
        case 'K':
            rec.key_bits = decimal_value(arg);
            // Zero, negative and non-numeric values (which read as 0) are rejected; no upper bound
            // is checked here.
            if (rec.key_bits <= 0) return false;
            break;
        case 'D': rec.subject = arg; break;
        case 'J': rec.partner_name = arg; break;
        case 'U': rec.partner.mapped_name = arg; break;
        case 'b':
            rec.partner.ip_address = arg;
            // The earlier field is filled with "" only when unset, so a -U given after -b still
            // overwrites it.
            if (!rec.partner.mapped_name) rec.partner.mapped_name = "";
            break;
        case 'q':
            rec.partner.netmask = arg;
            if (!rec.partner.mapped_name) rec.partner.mapped_name = "";
            if (!rec.partner.ip_address) rec.partner.ip_address = "";
            break;
        case 'h':
            // The fifth field: the fields before it are stored, empty when not given.
            rec.partner.source_address = arg;
            if (!rec.partner.mapped_name) rec.partner.mapped_name = "";
            if (!rec.partner.ip_address) rec.partner.ip_address = "";
            if (!rec.partner.netmask) rec.partner.netmask = "";
            break;
        // An overlong password does not fail the parse; obtain_password refuses it later.
        case 'z': rec.password_too_long = !take_password_argument(rec.password, arg); break;
        case 'F':
            // Only these exact lowercase words are accepted; any other value rejects the command
            // line.
            if (std::strcmp(arg, "strong") == 0) rec.format = file_format::strong;
            else if (std::strcmp(arg, "classic") == 0) rec.format = file_format::classic;
            else return false;
            break;
        case 'y': return apply_replace_password(rec);
        // A letter the scanner accepts but neither the field table nor this switch handles rejects
        // the command line.
        default: return false;
    }
    return true;
}

}  // namespace

int decimal_value(const char* text) {
    // strtol stops at the first non-digit: "12abc" gives 12 and "" gives 0. Where long is wider
    // than int, "99999999999" clamps to INT_MAX below.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool parse_command_line(int argc, char** argv, command_record& rec, std::string& diagnostic) {
    option_scanner options(argc, argv, editor_option_string);
    // The loop ends when next returns -1, after the last option.
    for (int letter; (letter = options.next()) != -1;) {
        // The scanner's own message becomes the diagnostic, which the caller prints before the
        // usage.
        if (letter == '?') {
            diagnostic = options.diagnostic();
            return false;
        }
        // Handled before the word/value split, because its diagnostic names the rejected text.
        if (letter == 'Q') {
            if (!apply_field_setting(options.argument(), rec.session, diagnostic)) return false;
            continue;
        }
        // Word letters never fall through to apply_value.
        bool accepted = is_word_letter(letter) ? apply_word(letter, options.argument(), rec)
                                               : apply_value(letter, options.argument(), rec);
        if (!accepted) return false;
    }
    // A stray word after the options, such as a name given without -N, rejects the command line.
    if (options.index() < argc) return false;  // no operands
    // -y sets the object to password and passes here; -list alone cannot reach this point, because
    // it needs an object.
    return rec.object != object_kind::none || rec.command == sub_command::list_all ||
           rec.command == sub_command::view_all;
}

std::string usage_text() {
    static const char* const lines[] = {
        "========================================================\n",
        "orv [-f <conffile>] -y -- replace password\n",
        "orv [-f <conffile>] -key (-list|-delete|-gen|-Req) ...\n",
        "orv [-f <conffile>] (-listall|-viewall) ...\n",
        "orv [-f <conffile>] (-cert|-root|-session) (-list|-delete|-insert|-view) ...\n",
        "orv [-f <conffile>] -partner (-insert|-delete|-list) ...\n",
        "orv [-f <conffile>] -crl (-list|-delete|-insert|-view) ...\n",
        "\n",
        "Optional parameters:\n",
        "====================\n",
        "-N <session name>\n",
        "-I <certificate file>\n",
        "-O <certificate request file>\n",
        "-K <keysize> (for -key -gen only)\n",
        "-S <randomfile> (for -key -gen only)\n",
        "-D <distinguished name of the subject> (for -key -Req only)\n",
        "-L <local listen port> (for -session -insert only)\n",
        "-H <server host> (for -session -insert only)\n",
        "-P <server port> (for -session -insert only)\n",
        "-C <cipher> (for -session -insert only)\n",
        "-A <session key> (for -session -insert only)\n",
        "-B <session certificate> (for -session -insert only)\n",
        "-X <session root certificate> (for -session -insert only)\n",
        "-M serve multiple connections (for -session -insert only)\n",
        "-E <command to execute> (for -session -insert only)\n",
        "-o <server login type> (for -session -insert only)\n",
        "-e cache sessions (for -session -insert only)\n",
        "-u <inactivity timeout> (for -session -insert only)\n",
        "-J <partner name> (for -partner only)\n",
        "-U <mapped name> (for -partner -insert only)\n",
        "-b <partner IP address> (for -partner -insert only)\n",
        "-q <partner netmask> (for -partner -insert only)\n",
        "-h <source address to the service> (for -partner -insert only)\n",
        "-m -- minimize on activation (for -session -insert only)\n",
        "-a -- autoclose on deactivation (for -session -insert only)\n",
        "-T <accept timeout> (for -session -insert only)\n",
        "-j -- no TCP delay (for -session -insert only)\n",
        "-x -- no client authentication (for -session -insert only)\n",
        "-Z <ssl mode> (for -session -insert only)\n",
        "-G <bindaddr> (for -session -insert only)\n",
        "-W <host:port,...> further far agents (for -session -insert only)\n",
        "-Y <prio|rr> failover among the far agents (for -session -insert only)\n",
        "-t <address:port> metrics endpoint, [::1]:port for IPv6 (for -session -insert only)\n",
        "-V <total,per source> caps on pending handshakes (for -session -insert only)\n",
        "-n <v1|v2|v2-bare> PROXY header to the service (for -session -insert only)\n",
        "-w <network,...> balancers trusted to send a PROXY header (for -session -insert only)\n",
        "-Q <key>=<value> sets the session field key, peerexpiry=0 say (for -session -insert only)\n",
        "-F <strong|classic> file format to write (for -y or a new file only)\n",
        "\n",
    };
    // The version line comes first, then the fixed lines in order.
    std::string text = std::string("Orvane configuration file editor version ") + editor_version + "\n";
    for (const char* line : lines) text += line;
    return text;
}

}  // namespace orv
