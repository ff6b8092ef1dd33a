#!/usr/bin/env python3
"""The Group Policy template against the client's policy reader: every member the reader knows has
one policy in the ADMX with the registry type the reader expects (a switch REG_DWORD 0/1, a text
REG_SZ, a list REG_MULTI_SZ) under HKLM\\SOFTWARE\\Policies\\Kiv B2B, no policy names a member the
reader does not know, and every string and presentation the ADMX refers to is in each ADML.

    check_admx.py <client/core/managed_policy.cpp> <deploy/windows>
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = r"SOFTWARE\Policies\Kiv B2B"


def reader_members(source):
    text = open(source, encoding="utf-8").read()
    members = {}
    for m in re.finditer(r'key == "(\w+)"', text):
        kind = re.search(r"\b(text|flag|list)\(key", text[m.end():])
        members[m.group(1)] = kind.group(1)
    return members


def main(argv):
    source, folder = argv[1:3]
    members = reader_members(source)
    problems = []
    admx = ET.parse(os.path.join(folder, "kiv-b2b.admx")).getroot()
    strings, presentations, seen = set(), set(), {}
    for policy in admx.iterfind("p:policies/p:policy", NS):
        name = policy.get("name")
        strings.update(re.findall(r"\$\(string\.(\w+)\)", policy.get("displayName") + policy.get("explainText")))
        presentations.update(re.findall(r"\$\(presentation\.(\w+)\)", policy.get("presentation") or ""))
        if policy.get("key") != KEY or policy.get("class") != "Machine":
            problems.append("%s: not a machine policy under %s" % (name, KEY))
        value = policy.get("valueName")
        if value is not None:
            kind = "flag" if policy.find("p:enabledValue/p:decimal[@value='1']", NS) is not None and \
                policy.find("p:disabledValue/p:decimal[@value='0']", NS) is not None else "?"
        else:
            element = policy.find("p:elements/*", NS)
            value = element.get("valueName") if element is not None else None
            kind = {"text": "text", "multiText": "list"}.get(element.tag.split("}")[1] if element is not None else "", "?")
        if value not in members:
            problems.append("%s: value %r is no member of the policy reader" % (name, value))
        elif members[value] != kind:
            problems.append("%s: %s is a %s for the reader, a %s in the template" % (name, value, members[value], kind))
        seen[value] = name
    for member in sorted(set(members) - set(seen)):
        problems.append("member %s has no policy in the template" % member)
    for lang in sorted(os.listdir(folder)):
        adml_path = os.path.join(folder, lang, "kiv-b2b.adml")
        if not os.path.isfile(adml_path):
            continue
        adml = ET.parse(adml_path).getroot()
        have = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
        have_p = {s.get("id") for s in adml.iterfind(".//p:presentationTable/p:presentation", NS)}
        for s in sorted(strings | {"Cat_KivB2B", "SUPPORTED_KivB2B_1"}):
            if s not in have:
                problems.append("%s: string %s missing" % (lang, s))
        for s in sorted(presentations - have_p):
            problems.append("%s: presentation %s missing" % (lang, s))
    for p in problems:
        print("FAIL: " + p)
    print("%d members, %d policies, %d problems" % (len(members), len(seen), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
