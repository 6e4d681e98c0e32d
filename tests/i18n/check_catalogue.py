#!/usr/bin/python3
"""Checks the message catalogue in i18n/ against its rules and against the code that uses it.

Usage: check_catalogue.py [ROOT]  (ROOT defaults to the project folder). Prints one line per
problem, naming the file, the language and the key, and fails when there is any:

- every language of i18n/languages.json has its file, and every file there is a language;
- texts are non-empty strings without blanks around them, and lists the code splits at
  commas have their number of entries;
- a full language holds exactly the keys of English, with the plural forms its plural rules
  ask for, and "meta_locale" set to its own code; a variant holds only texts of its parent
  that it words differently;
- every text keeps the placeholders of its English text;
- every key that C++, page scripts and page markup name exists in English, and every English
  key is named somewhere (keys the code builds at run time are listed in indirect_keys.txt).
"""
import collections
import json
import os
import pathlib
import re
import sys

# Cardinal plural categories of the Unicode CLDR plural rules, per language.
PLURAL_CATEGORIES = {
    "en": {"one", "other"},
    "de": {"one", "other"},
    "fr": {"one", "many", "other"},
    "es": {"one", "many", "other"},
    "it": {"one", "many", "other"},
    "pt": {"one", "many", "other"},
    "pl": {"one", "few", "many", "other"},
    "nl": {"one", "other"},
    "el": {"one", "other"},
    "cs": {"one", "few", "many", "other"},
    "sv": {"one", "other"},
    "hu": {"one", "other"},
    "uk": {"one", "few", "many", "other"},
    "ru": {"one", "few", "many", "other"},
}
ALL_CATEGORIES = {"zero", "one", "two", "few", "many", "other"}

# The first parts of message keys. A dotted literal that starts with one of them is a key.
KEY_GROUPS = {"common", "desktop", "feedback", "indicator", "keys", "lang", "meta", "mic", "plan",
              "popup", "settings", "setup", "signin", "upgrade"}
# Dotted literals that are file names, not keys ("settings.html").
FILE_SUFFIXES = {"css", "html", "js", "json", "mjs", "png", "svg", "txt", "woff2"}

# Every full language's own code; the page lookup reads it to format numbers and names.
LOCALE_KEY = "meta_locale"
# Texts the code splits at commas, with the number of entries it needs.
LISTS = {"desktop_date_months": 12}

PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")
DOTTED = re.compile(r"[A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+)+")
# String literals and comments of C++ and JavaScript, in source order, so that quotes inside
# comments and comment marks inside strings are read right.
LEXEMES = re.compile(
    r'//[^\n]*|/\*.*?\*/'
    r'|R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<double>(?:\\.|[^"\\\n])*)"'
    r"|'(?P<single>(?:\\.|[^'\\\n])*)'"
    r'|`(?P<template>(?:\\.|[^`\\])*)`',
    re.S)
DIGIT_SEPARATOR = re.compile(r"(?<=[0-9A-Fa-f])'(?=[0-9A-Fa-f])")
I18N_ATTRIBUTE = re.compile(r'\sdata-i18n(?P<attr>-attr)?\s*=\s*"(?P<value>[^"]*)"')

CPP_SUFFIXES = {".cc", ".cpp", ".h", ".hpp"}
PAGE_SUFFIXES = {".html", ".js", ".mjs"}
SKIPPED_FOLDERS = {".git", "node_modules", "tests"}


def flat_key(key):
    return key.replace(".", "_")


def base_key(flat):
    return flat.split("__", 1)[0]


def plural_category(flat):
    return flat.split("__", 1)[1] if "__" in flat else None


def placeholders(text):
    return sorted(PLACEHOLDER.findall(text))


def categories_of(code):
    return PLURAL_CATEGORIES.get(code, PLURAL_CATEGORIES.get(code.split("-")[0]))


class Catalogue:
    """The languages and their texts, read from i18n/."""

    def __init__(self, root, report):
        self.dir = root / "i18n"
        self.report = report
        self.languages = json.loads((self.dir / "languages.json").read_text())
        self.texts = {}
        for language in self.languages:
            code = language["code"]
            path = self.dir / f"{code}.json"
            if not path.exists():
                report(f"i18n/{code}.json: missing: {code} is a language in languages.json")
                continue
            self.texts[code] = json.loads(path.read_text(), object_pairs_hook=self.no_duplicates(code))
        known = {f"{language['code']}.json" for language in self.languages} | {"languages.json"}
        for path in sorted(self.dir.glob("*.json")):
            if path.name not in known:
                report(f"i18n/{path.name}: not a language of languages.json")
        self.english = self.texts.get("en", {})

    def no_duplicates(self, code):
        def pairs(items):
            seen = set()
            for key, _ in items:
                if key in seen:
                    self.report(f'i18n/{code}.json: "{key}" is written twice')
                seen.add(key)
            return dict(items)
        return pairs

    def english_bases(self):
        return {base_key(flat) for flat in self.english}


def english_text(english, flat):
    """English's text for a key or plural form, for the problem lines and the placeholders."""
    if flat in english:
        return english[flat]
    return english.get(f"{base_key(flat)}__other")


def check_texts(code, texts, report):
    for flat, text in texts.items():
        if not isinstance(text, str) or not text:
            report(f'i18n/{code}.json: "{flat}" needs a text')
        elif text != text.strip():
            report(f'i18n/{code}.json: "{flat}" has blanks around its text')
        elif flat in LISTS and len([entry for entry in text.split(",") if entry.strip()]) != LISTS[flat]:
            report(f'i18n/{code}.json: "{flat}" needs {LISTS[flat]} entries between commas')


def check_placeholders(code, texts, english, report):
    for flat, text in texts.items():
        reference = english_text(english, flat)
        if not isinstance(text, str) or not isinstance(reference, str):
            continue
        if placeholders(text) != placeholders(reference):
            report(f'i18n/{code}.json: "{flat}" has the placeholders {placeholders(text)}, '
                   f'English has {placeholders(reference)}')


def check_plurals(code, texts, report, complete):
    """Plural forms by the language's categories: all of them, or for a variant (which falls
    back to its parent form by form) any of them."""
    wanted = categories_of(code)
    forms = collections.defaultdict(set)
    for flat in texts:
        category = plural_category(flat)
        if category is None:
            continue
        if category not in ALL_CATEGORIES:
            report(f'i18n/{code}.json: "{flat}" ends in "__{category}", which is no plural category')
        forms[base_key(flat)].add(category)
    for base, categories in sorted(forms.items()):
        if base in texts:
            report(f'i18n/{code}.json: "{base}" is written both plain and with plural forms')
        if wanted is None:
            report(f'i18n/{code}.json: no plural rules known for {code}')
        elif categories & ALL_CATEGORIES != wanted if complete else not categories <= wanted:
            report(f'i18n/{code}.json: "{base}" has the plural forms {sorted(categories)}, '
                   f'{code} needs {sorted(wanted)}')


def check_full_language(code, texts, english, report):
    mine = {base_key(flat) for flat in texts}
    for base in sorted({base_key(flat) for flat in english} - mine):
        forms = sorted(flat for flat in english if base_key(flat) == base)
        report(f'i18n/{code}.json: missing "{base}" (English: "{english_text(english, forms[0])}")')
    for base in sorted(mine - {base_key(flat) for flat in english}):
        report(f'i18n/{code}.json: "{base}" is not in en.json')
    if texts.get(LOCALE_KEY) != code:
        report(f'i18n/{code}.json: "{LOCALE_KEY}" must be "{code}"')


def check_variant(code, parent, texts, parent_texts, report):
    for flat, text in texts.items():
        if flat == LOCALE_KEY:
            report(f'i18n/{code}.json: "{LOCALE_KEY}" belongs to {parent}; a variant takes its parent\'s')
        elif flat not in parent_texts:
            report(f'i18n/{code}.json: "{flat}" is not in {parent}.json')
        elif text == parent_texts[flat]:
            report(f'i18n/{code}.json: "{flat}" says what {parent}.json says; leave it to {parent}')


def check_catalogue(catalogue, report):
    if not catalogue.languages or catalogue.languages[0].get("code") != "en":
        report("i18n/languages.json: English must come first")
    english = catalogue.english
    for language in catalogue.languages:
        code = language["code"]
        texts = catalogue.texts.get(code)
        if texts is None:
            continue
        parent = language.get("variantOf")
        check_texts(code, texts, report)
        check_plurals(code, texts, report, complete=not parent)
        check_placeholders(code, texts, english, report)
        if parent:
            check_variant(code, parent, texts, catalogue.texts.get(parent, {}), report)
        elif code != "en":
            check_full_language(code, texts, english, report)
        elif english.get(LOCALE_KEY) != "en":
            report(f'i18n/en.json: "{LOCALE_KEY}" must be "en"')


def is_key(literal):
    if not DOTTED.fullmatch(literal):
        return False
    parts = literal.split(".")
    return parts[0] in KEY_GROUPS and parts[-1] not in FILE_SUFFIXES


def literals(path):
    """The string literals of a C++ or JavaScript file, comments left out."""
    source = path.read_text(errors="replace")
    if path.suffix in CPP_SUFFIXES:
        source = DIGIT_SEPARATOR.sub("", source)
    for match in LEXEMES.finditer(source):
        for group in ("raw", "double", "single", "template"):
            if match.group(group) is not None:
                yield match.group(group)


def markup_keys(path):
    """The keys that page markup names in data-i18n and data-i18n-attr."""
    for match in I18N_ATTRIBUTE.finditer(path.read_text(errors="replace")):
        if not match.group("attr"):
            yield match.group("value").strip()
            continue
        for pair in match.group("value").split(";"):
            parts = [part.strip() for part in pair.split(":")]
            if len(parts) == 2 and parts[1]:
                yield parts[1]


def source_files(root):
    """The program's C++ files and the page files, outside tests and build folders."""
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(name for name in subfolders
                               if name not in SKIPPED_FOLDERS and not name.startswith("build")
                               and not (pathlib.Path(folder, name) / "CMakeCache.txt").exists())
        relative = pathlib.Path(folder).relative_to(root)
        for name in sorted(files):
            path = pathlib.Path(folder, name)
            if path.suffix in CPP_SUFFIXES or (relative.parts[:1] == ("ui",) and path.suffix in PAGE_SUFFIXES):
                yield path


def used_keys(root):
    """Each key named in the code, with the first file that names it."""
    used = {}
    for path in source_files(root):
        found = markup_keys(path) if path.suffix == ".html" else (text for text in literals(path) if is_key(text))
        for key in found:
            used.setdefault(key, path.relative_to(root))
    return used


def indirect_keys(path, root, report):
    """The keys the code builds at run time: "key place [how]" per line, "#" for comments."""
    keys = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        where = f"{path.name}:{number}"
        if len(fields) < 2:
            report(f"{where}: needs a key and the file that builds it")
            continue
        key, place = fields[0], fields[1]
        if not (root / place).is_file():
            report(f'{where}: "{key}" is built in {place}, which does not exist')
        keys[key] = where
    return keys


def check_usage(root, catalogue, indirect_list, report):
    english_bases = catalogue.english_bases()
    used = used_keys(root)
    for key, path in sorted(used.items()):
        if flat_key(key) not in english_bases:
            report(f'{path}: "{key}" is not in i18n/en.json')
    indirect = indirect_keys(indirect_list, root, report)
    for key, where in sorted(indirect.items()):
        if flat_key(key) not in english_bases:
            report(f'{where}: "{key}" is not in i18n/en.json')
        if key in used:
            report(f'{where}: "{key}" is named in {used[key]}; it needs no entry here')
    named = {flat_key(key) for key in list(used) + list(indirect)} | {LOCALE_KEY}
    for base in sorted(english_bases - named):
        report(f'i18n/en.json: "{base}" is used nowhere')


def problems(root, indirect_list):
    found = []
    catalogue = Catalogue(root, found.append)
    check_catalogue(catalogue, found.append)
    check_usage(root, catalogue, indirect_list, found.append)
    return found


def main():
    here = pathlib.Path(__file__).resolve().parent
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else here.parent.parent
    found = problems(root, here / "indirect_keys.txt")
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} problems in the message catalogue")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
