#!/usr/bin/env python3
"""The options and exit statuses of quessel as three places give them: the
binary's --help, the manual page and the operator's page. They must agree,
so an option added to the command line fails this test until both pages
describe it. Each source is read for what looks like a long option in the
part that lists them, not for a list kept here.

    options_test.py --binary build/linux/quessel \\
        --man packaging/quessel.1.in --operating docs/operating.md
"""
import argparse
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def man_section(text, name):
    """The roff source of one .SH section, with the escapes that matter for
    option names resolved (\\- is a hyphen, \\f? a font change)."""
    match = re.search(r'^\.SH "?%s"?\n(.*?)(?=^\.SH |\Z)' % re.escape(name),
                      text, re.M | re.S)
    if not match:
        sys.exit("the manual page has no %s section" % name)
    return re.sub(r"\\f[BIRP]", "", match.group(1).replace("\\-", "-"))


def markdown_section(text, title):
    match = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text,
                      re.M | re.S)
    if not match:
        sys.exit("the operator's page has no section '%s'" % title)
    return match.group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--operating", required=True)
    args = parser.parse_args()

    help_text = subprocess.run([args.binary, "--help"], check=True,
                               capture_output=True, text=True).stdout
    man = open(args.man, encoding="utf-8").read()
    operating = open(args.operating, encoding="utf-8").read()
    command_line = markdown_section(operating, "The command line")
    # The service commands exist on Windows alone: their own options are
    # neither in the Linux build's --help nor in the manual page.
    synopsis = re.findall(r"^ {4}quessel\b.*(?:\n {8,}\S.*)*", command_line,
                          re.M)
    everywhere = set().union(*(OPTION.findall(line) for line in synopsis
                               if not line.startswith("    quessel service")))
    service_only = set().union(*(OPTION.findall(line) for line in synopsis
                                 if line.startswith("    quessel service")))
    service_only -= everywhere

    options = {
        "--help": set(OPTION.findall(help_text)),
        "the manual page's OPTIONS":
            set(OPTION.findall(man_section(man, "OPTIONS"))),
        "docs/operating.md's 'The command line'":
            set(OPTION.findall(command_line)) - service_only,
    }
    # The exit statuses: the tags of the manual page's list, and the numbers
    # that begin the clauses of the operator's "Exit statuses:" sentence.
    man_statuses = set(re.findall(r"^\.TP\n\.B (\d+)$",
                                  man_section(man, "EXIT STATUS"), re.M))
    sentence = re.search(r"Exit statuses:(.*?)\n\n", command_line, re.S)
    if not sentence:
        sys.exit("docs/operating.md gives no 'Exit statuses:' paragraph")
    operating_statuses = set(re.findall(r"(?:^|;)\s*(\d+)\b",
                                        sentence.group(1)))

    failures = []
    for source, found in options.items():
        # An extraction that finds nothing would make the comparison
        # vacuous: --help and --version are in every one of them.
        if not {"--help", "--version"} <= found:
            failures.append("%s: found %s, not even --help and --version"
                            % (source, sorted(found)))
    union = set().union(*options.values())
    for source, found in options.items():
        if found != union:
            failures.append("%s lacks %s" % (source, sorted(union - found)))
    if not man_statuses or man_statuses != operating_statuses:
        failures.append("exit statuses: the manual page gives %s, "
                        "docs/operating.md %s"
                        % (sorted(man_statuses), sorted(operating_statuses)))
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("options %s and exit statuses %s agree in all three"
          % (sorted(union), sorted(man_statuses)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
