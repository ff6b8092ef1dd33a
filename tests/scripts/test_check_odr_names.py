#!/usr/bin/env python3
"""scripts/check-odr-names: which class definitions count (namespace scope, named namespaces)."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-odr-names")
loader = importlib.machinery.SourceFileLoader("check_odr_names", SCRIPT)
spec = importlib.util.spec_from_loader("check_odr_names", loader)
odr = importlib.util.module_from_spec(spec)
loader.exec_module(odr)


class ClassDefinitions(unittest.TestCase):
    def test_which_definitions_count(self):
        cases = [
            ("namespace kiv {\nclass Access {\n public:\n  int x() { return 1; }\n};\n}", ["kiv::Access"]),
            ("namespace kiv { struct Fixture final : public ::testing::Test { void SetUp() override {} }; }",
             ["kiv::Fixture"]),
            ("namespace kiv::test { template <class T> struct Box { T v; }; }", ["kiv::test::Box"]),
            ("namespace kiv { namespace detail { struct Inner {}; } struct Outer {}; }",
             ["kiv::detail::Inner", "kiv::Outer"]),
            ("namespace kiv { namespace { struct Local {}; } }", []),
            ("namespace { namespace kiv { struct AlsoLocal {}; } }", []),
            ("namespace kiv { void f() { struct InFunction {}; } }", []),
            ("namespace kiv { class Declared; enum class Kind { A, B }; }", []),
            ("namespace kiv { struct Outer { struct Nested {}; }; }", ["kiv::Outer"]),
            # A nested class defined outside its class defines no class at namespace scope.
            ("namespace kiv { struct Outer::Nested { int x; }; class Outer::Other : public Base {}; }", []),
            ("struct AtGlobalScope {};\nTEST(Suite, Case) { struct X {}; }", []),
            ('namespace kiv {\n// struct InComment {};\nconst char* s = "struct InText {";\n}', []),
            ("#define MAKE struct Made {};\nnamespace kiv { int after; struct Real {}; }", ["kiv::Real"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual([name for name, _ in odr.class_definitions(text)], expected)

    def test_a_header_of_a_linked_library_counts(self):
        # The listing names a library's header (the test-support library's fixture) under the
        # program; a test file of that program defining the same class collides with it.
        with tempfile.TemporaryDirectory() as root:
            files = {"support/world.h": "namespace kiv::test {\nclass World {\n};\n}\n",
                     "client/a_test.cpp": "namespace kiv::test {\nstruct World {};\n}\n",
                     "client/b_test.cpp": "namespace kiv::test {\nnamespace {\nstruct World {};\n}\n}\n"}
            for rel, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            listing = os.path.join(root, "sources.txt")
            with open(listing, "w") as f:
                for program, rels in (("one", ["client/a_test.cpp", "support/world.h"]),
                                      ("two", ["client/b_test.cpp", "support/world.h"])):
                    for rel in rels:
                        f.write("%s\t%s\n" % (program, os.path.join(root, rel)))
            self.assertEqual(odr.check(listing, root, "", {}),
                             ["one: class kiv::test::World is defined in client/a_test.cpp:2 and support/world.h:2"])

    def test_lines_are_reported(self):
        self.assertEqual(odr.class_definitions("namespace kiv {\n\nstruct A {};\n}"), [("kiv::A", 3)])


if __name__ == "__main__":
    unittest.main()
