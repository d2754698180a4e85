"""An admin's configuration mistakes end start-up with exit status 1 and a
message naming the file, the line, the section, the rule, the field and the
value as typed, never with the assertion lines of a broken invariant."""

import re

import pytest

import korvane_harness as kh

# (what, text in the shipped configuration, its replacement, expected message);
# the line named is the replacement's, or the rule's for checks across a rule
# (listed in RULE_LINE with the rule's opening tag).
MISTAKES = [
    ("misspelt section", "<url-filtering>", "<url-filterng>", r"unknown section url-filterng"),
    ("misspelt option", "<ntlm>false</ntlm>", "<ntlm>false</ntlm><timout>5</timout>",
     r"section access, field timout, value \"5\": is not an option or a rule of this section"),
    ("misspelt rule field", "<clients>127.0.0.1</clients>", "<clients>127.0.0.1</clients><hots>x</hots>",
     r"section access, rule allow #1 \(\"This machine\"\), field hots, value \"x\": is not a field of this rule"),
    ("unknown choice", "<mode>denylist</mode>", "<mode>denylsit</mode>",
     r"field mode, value \"denylsit\": must be a string among these values"),
    ("unknown right", "<rights>proxy,connect,interface</rights>", "<rights>proxy,conect</rights>",
     r"rule allow #1 \(\"This machine\"\), field rights, value \"proxy,conect\""),
    ("reversed range", "<clients>127.0.0.1</clients>", "<clients>127.0.0.9-127.0.0.1</clients>",
     r"field clients, value \"127.0.0.9-127.0.0.1\": must be an IP range list"),
    ("time-out of zero", "<ctimeout>60</ctimeout>", "<ctimeout>0</ctimeout>",
     r"section general, rule connection #1 .*field ctimeout, value \"0\": must be a number of seconds above 0"),
    ("listener port out of range", "<port>8080</port>", "<port>80800</port>",
     r"section network, rule listen #1 \(\"test listener\"\), field port, value \"80800\": must be a port"),
]


RULE_LINE = {"time-out of zero": "<connection>"}


@pytest.mark.parametrize("what,old,new,message", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mistake_ends_start_up_naming_it(what, old, new, message):
    tmp = kh.make_tmpdir()
    try:
        config, section = kh.write_config(tmp, listen=[8080])
        with open(config) as f:
            text = f.read()
        assert old in text
        text = text.replace(old, new, 1)
        if old == "<url-filtering>":
            text = text.replace("</url-filtering>", "</url-filterng>", 1)
        with open(config, "w") as f:
            f.write(text)
        anchor = text.index(new)
        if what in RULE_LINE:
            anchor = text.rindex(RULE_LINE[what], 0, anchor)
        line = text[:anchor].count("\n") + 1
        result = kh.run(["-f", "-c", config, "-s", section])
        assert result.returncode == 1, result.stderr
        assert re.search(re.escape(config) + r":%d: .*%s" % (line, message), result.stderr), result.stderr
        assert "ASSERTION" not in result.stdout and "System Unstable" not in result.stdout
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)


def test_left_out_rule_field_and_numeric_forms_load():
    """A rule without <enabled> takes the schema's default, and the documented
    numeric forms load: booleans as 1/0, rights as a bit set."""
    tmp = kh.make_tmpdir()
    try:
        config, section = kh.write_config(tmp)
        with open(config) as f:
            text = f.read()
        text = text.replace("<enabled>true</enabled>\n      <comment>This machine</comment>",
                            "<comment>This machine</comment>", 1)
        text = text.replace("<rights>proxy,connect,interface</rights>", "<rights>19</rights>", 1)
        text = text.replace("<ntlm>false</ntlm>", "<ntlm>0</ntlm>", 1)
        with open(config, "w") as f:
            f.write(text)
        result = kh.run(["--check", "-c", config, "-s", section])
        assert result.returncode == 0, result.stdout + result.stderr
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)


# Mistakes found by a section's own check after every field parsed: the
# message names the file, the option's line, the section, the field and the
# value.
CHECKED = [
    ("authentication service without port", "<authservice />", "<authservice>127.0.0.1</authservice>",
     r"section access, field authservice, value \"127.0.0.1\": must be host:port of the authentication service"),
    ("authentication service without key", "<authservice />\n    <authservicekey />",
     "<authservice>127.0.0.1:8080</authservice><authservicekey></authservicekey>",
     r"section access, field authservicekey, value \"\": must be the key shared with the authentication service"),
]


@pytest.mark.parametrize("what,old,new,message", CHECKED, ids=[m[0] for m in CHECKED])
def test_section_check_ends_start_up_naming_it(what, old, new, message):
    tmp = kh.make_tmpdir()
    try:
        config, section = kh.write_config(tmp, listen=[8080])
        with open(config) as f:
            text = f.read()
        assert old in text
        with open(config, "w") as f:
            f.write(text.replace(old, new, 1))
        line = text[:text.index(old)].count("\n") + 1  # the option's, given on one line
        result = kh.run(["-f", "-c", config, "-s", section])
        assert result.returncode == 1, result.stderr
        assert re.search(re.escape(config) + r":%d: .*" % line + message, result.stderr), result.stderr
        assert "ASSERTION" not in result.stdout and "System Unstable" not in result.stdout
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)
