#!/usr/bin/env python3
"""The macOS bundle's Info.plist, as the build configures it, and its
translations: well-formed, and holding what macOS needs from this program."""
import plistlib
import re
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"


def project_version():
    return re.search(r"project\(polanvik VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class InfoPlistTest(unittest.TestCase):
    def setUp(self):
        with open(BUILD / "packaging" / "Info.plist", "rb") as f:
            self.plist = plistlib.load(f)

    def test_identity_and_version(self):
        p = self.plist
        self.assertRegex(p["CFBundleIdentifier"], r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")
        self.assertEqual(p["CFBundleShortVersionString"], project_version())
        self.assertEqual(p["CFBundleVersion"], project_version())
        self.assertEqual(p["CFBundlePackageType"], "APPL")
        self.assertEqual(p["CFBundleExecutable"], "polanvik")
        self.assertEqual(p["CFBundleDisplayName"], "珀岚")
        # The oldest macOS with std::to_chars for doubles.
        self.assertEqual(p["LSMinimumSystemVersion"], "13.3")

    def test_background_helper_without_dock_icon(self):
        self.assertIs(self.plist["LSUIElement"], True)

    def test_apple_events_and_accessibility_are_explained(self):
        text = self.plist["NSAppleEventsUsageDescription"]
        for word in ("Keynote", "PowerPoint", "系统事件", "辅助功能"):
            self.assertIn(word, text)
        for lang, words in (("en", ("Keynote", "PowerPoint", "System Events", "Accessibility")),
                            ("zh_CN", ("Keynote", "PowerPoint", "系统事件", "辅助功能"))):
            with open(ROOT / "packaging" / "macos" / f"{lang}.lproj" / "InfoPlist.strings", "rb") as f:
                strings = plistlib.load(f)
            for word in words:
                self.assertIn(word, strings["NSAppleEventsUsageDescription"], lang)
            self.assertIn("CFBundleDisplayName", strings)
        self.assertEqual(set(self.plist["CFBundleLocalizations"]), {"en", "zh_CN"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
