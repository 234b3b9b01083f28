/*
 * Renders a CLI11 command tree as text in three ways: a spelling suggestion, a bash completion
 * script and roff manual pages. Each writer walks the App when called, filters it through
 * visible() and prints straight to the given stream, so nothing is kept between calls. flagNames
 * and takesValue serve both the script and the pages, which keeps the two in step. Descriptions
 * reach a page by way of roff().
 */
#include "tools/CliDocs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

namespace PcieInventory {

namespace {

bool visible(CLI::App const* sub) {
    return !sub->get_group().empty();
}

bool visible(CLI::Option const* o) {
    return !o->get_group().empty();
}

std::vector<CLI::App const*> subcommands(CLI::App const& app) {
    return app.get_subcommands([](CLI::App const* s) { return visible(s); });
}

// Long and short names of an option, "--listen" first.
std::vector<std::string> flagNames(CLI::Option const* o) {
    // CLI11 stores these names without dashes, so they are put back here. A purely positional
    // option has neither kind and gives an empty list.
    std::vector<std::string> names;
    for (auto const& l : o->get_lnames())
        names.push_back("--" + l);
    for (auto const& s : o->get_snames())
        names.push_back("-" + s);
    return names;
}

bool takesValue(CLI::Option const* o) {
    return o->get_expected_max() > 0;
}

// Text for roff: a backslash doubled, a leading dot or quote made inert.
std::string roff(std::string const& text) {
    std::string r;
    // roff reads a dot or quote as a request only at the start of a line, so this is set again
    // after a newline inside the text. For example ".so a-b" becomes "\&.so a\-b", while the dot
    // in "a.b" stays as it is.
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            r += "\\&";
        if (c == '\\')
            r += "\\e";
        else if (c == '-')
            r += "\\-";
        else
            r += c;
        lineStart = c == '\n';
    }
    return r;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The first sentence or line of a description: the page's one-line NAME.
std::string summary(std::string const& description) {
    // With no such character end is npos and substr returns the whole text. The mark itself is
    // left out: "Publish: sends it" gives "Publish".
    auto const end = description.find_first_of(".:\n");
    return description.substr(0, end);
}

std::string metavar(CLI::Option const* o) {
    std::string t = o->get_type_name();
    return t.empty() ? "VALUE" : t;
}

}  // namespace

std::string nearestName(std::string const& word, std::vector<std::string> const& names) {
    std::string best;
    // One more than the furthest distance accepted, since a candidate must be strictly below it.
    // For a word of 7 letters that is 3 + 1, so up to 3 edits pass; for 1 to 3 letters a single
    // edit passes.
    std::size_t bestDistance = std::max<std::size_t>(1, word.size() / 2) + 1;
    for (auto const& n : names) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(n.size() + 1);
        for (std::size_t j = 0; j <= n.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            // Holds the cell up and to the left, from the previous row, which row[j - 1] no longer
            // has once it is overwritten.
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= n.size(); ++j) {
                std::size_t const up = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == n[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        // A prefix of a name is as good as a near miss ("pub" for "publish").
        std::size_t const d = n.rfind(word, 0) == 0 && !word.empty() ? 1 : row[n.size()];
        // Strict, so among equally near names the first in the list wins.
        if (d < bestDistance) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}

std::vector<std::string> subcommandNames(CLI::App const& app) {
    std::vector<std::string> names;
    for (auto const* s : subcommands(app))
        names.push_back(s->get_name());
    return names;
}

void writeBashCompletion(CLI::App const& app, std::ostream& out) {
    std::string const tool = app.get_name();
    std::string function = "_" + tool;
    std::replace(function.begin(), function.end(), '-', '_');
    std::string top = "--help --version";
    for (auto const& n : subcommandNames(app))
        top += " " + n;
    out << "# bash completion of " << tool << ", made by `" << tool << " completion`.\n"
        << function << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    local sub= i opts= valued=\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in -*) ;; *) sub=${COMP_WORDS[i]}; break ;; esac\n"
        << "    done\n"
        << "    if [[ -z $sub ]]; then\n"
        << "        COMPREPLY=($(compgen -W '" << top << "' -- \"$cur\"))\n"
        << "        return\n"
        << "    fi\n"
        << "    case $sub in\n";
    // One case branch per subcommand. opts is a space-separated list for compgen -W; valued is
    // joined by | to fit inside @(...). An option --listen with a value and a flag --quiet give
    // opts='--listen --quiet' and valued='--listen'.
    for (auto const* s : subcommands(app)) {
        std::string opts;
        std::string valued;
        for (auto const* o : s->get_options([](CLI::Option const* o) { return visible(o); })) {
            for (auto const& name : flagNames(o)) {
                opts += (opts.empty() ? "" : " ") + name;
                if (takesValue(o))
                    valued += (valued.empty() ? "" : "|") + name;
            }
        }
        // help takes a subcommand's name.
        if (s->get_name() == "help")
            for (auto const& n : subcommandNames(app))
                opts += n == "help" ? "" : " " + n;
        out << "    " << s->get_name() << ") opts='" << opts << "'; valued='" << valued << "' ;;\n";
    }
    // The script looks at the previous word first, so a word after an option with a value
    // completes as a file even if it begins with a dash. The -n test skips the pattern when no
    // option takes a value.
    out << "    esac\n"
        << "    if [[ -n $valued && $prev == @($valued) ]]; then\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    elif [[ $cur == -* || $sub == help ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
        << "    else\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    fi\n"
        << "}\n"
        << "shopt -s extglob\n"
        << "complete -o filenames -F " << function << " " << tool << "\n";
}

void writeManPage(CLI::App const& app, CLI::App const* sub, std::string const& version,
                  std::ostream& out) {
    std::string const tool = app.get_name();
    std::string const name = sub ? tool + "-" + sub->get_name() : tool;
    CLI::App const& page = sub ? *sub : app;
    out << ".TH " << upper(name) << " 1 \"\" \"" << tool << " " << version
        << "\" \"User Commands\"\n"
        << ".SH NAME\n"
        << roff(name) << " \\- " << roff(summary(page.get_description())) << "\n"
        << ".SH SYNOPSIS\n.B " << roff(tool) << "\n";
    if (sub)
        out << ".B " << roff(sub->get_name()) << "\n";
    for (auto const* o :
         page.get_options([](CLI::Option const* o) { return visible(o) && o->get_positional(); }))
        out << (o->get_required() ? ".I " : ".RI [ ") << roff(o->get_name(true, false))
            << (o->get_required() ? "" : " ]") << "\n";
    out << ".RI [ OPTIONS ]\n"
        << ".SH DESCRIPTION\n";
    std::string const description = page.get_description();
    std::size_t start = 0;
    // The <= lets start equal size() after a trailing newline, where substr still gives an empty
    // string, which is skipped. When no newline is left, end - start is a huge count that substr
    // clamps to the rest of the text.
    while (start <= description.size()) {
        auto const end = description.find('\n', start);
        std::string const paragraph = description.substr(start, end - start);
        if (!paragraph.empty())
            out << ".PP\n" << roff(paragraph) << "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (!sub) {
        out << ".SH COMMANDS\n";
        for (auto const* s : subcommands(app))
            out << ".TP\n.B " << roff(s->get_name()) << "\n"
                << roff(summary(s->get_description())) << " (see\n.BR " << roff(tool) << "\\-"
                << roff(s->get_name()) << " (1))\n";
    }
    out << ".SH OPTIONS\n";
    for (auto const* o : page.get_options([](CLI::Option const* o) { return visible(o); })) {
        out << ".TP\n";
        if (o->get_positional()) {
            out << ".I " << roff(o->get_name(true, false)) << "\n";
        } else {
            // The font escapes are added around roff's result, not passed through it, or their
            // backslashes would be printed.
            std::string line;
            for (auto const& n : flagNames(o))
                line += (line.empty() ? "" : ", ") + ("\\fB" + roff(n) + "\\fR");
            if (takesValue(o))
                line += " \\fI" + roff(metavar(o)) + "\\fR";
            out << line << "\n";
        }
        out << roff(o->get_description()) << "\n";
    }
    out << ".SH SEE ALSO\n";
    if (sub)
        out << ".BR " << roff(tool) << " (1)\n";
    else
        for (auto const* s : subcommands(app))
            out << ".BR " << roff(tool) << "\\-" << roff(s->get_name()) << " (1)\n";
}

}  // namespace PcieInventory
