#!/usr/bin/python3
"""The catalogue check on small project trees: a sound tree passes, and each planted fault is
reported with its file, language and key, and nothing else."""
import json
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_catalogue  # noqa: E402

LANGUAGES = [{"code": "en"}, {"code": "pl"}, {"code": "es"}, {"code": "es-419", "variantOf": "es"}]


# Each key's text in English, Polish and Spanish; None where the language has no such form.
TEXTS = {
    "desktop_tray_start": ("Start dictation", "Rozpocznij dyktowanie", "Iniciar el dictado"),
    "desktop_tray_account": ("Account: {email}", "Konto: {email}", "Cuenta: {email}"),
    "plan_left__one": ("{count} minute left", "Została {count} minuta", "Queda {count} minuto"),
    "plan_left__few": (None, "Zostały {count} minuty", None),
    "plan_left__many": (None, "Zostało {count} minut", "Quedan {count} de minutos"),
    "plan_left__other": ("{count} minutes left", "Zostało {count} minuty", "Quedan {count} minutos"),
    "settings_kind": ("Settings", "Ustawienia", "Ajustes"),
    "mic_named": ("Microphone {name}", "Mikrofon {name}", "Micrófono {name}"),
    "meta_locale": ("en", "pl", "es"),
    "desktop_date_months": (
        "January, February, March, April, May, June, July, August, September, October, November, December",
        "stycznia, lutego, marca, kwietnia, maja, czerwca, lipca, sierpnia, września, października, listopada, grudnia",
        "enero, febrero, marzo, abril, mayo, junio, julio, agosto, septiembre, octubre, noviembre, diciembre"),
}


def catalogue(column):
    return {key: texts[column] for key, texts in TEXTS.items() if texts[column] is not None}


def sound_tree():
    """File name to content: a catalogue whose keys the code uses, all of them."""
    return {
        "i18n/languages.json": LANGUAGES,
        "i18n/en.json": catalogue(0),
        "i18n/pl.json": catalogue(1),
        "i18n/es.json": catalogue(2),
        "i18n/es-419.json": {"settings_kind": "Configuración"},
        "integration/tray.cpp": '// "desktop.tray.old" was the old text\n'
                                'auto a = translate("desktop.tray.start");\n'
                                'auto b = translate("desktop.tray.account", {{"email", e}});\n'
                                'const char* page = "settings.html"; int n = 1\'000\'000; char q = \'"\';\n',
        "ui/page.js": "const left = qrbI18n.t('plan.left', { count: 3 }); /* 'plan.gone' */\n",
        "dictation/renewal.cpp": 'const std::string months = translate("desktop.date.months");\n',
        "ui/page.html": '<h1 data-i18n="settings.kind"></h1>\n',
        "mic/names.cpp": 'std::string named(std::string key) { return translate(key + "Named"); }\n',
        "tests/i18n/indirect_keys.txt": "mic.named  mic/names.cpp  the key + \"Named\"\n",
        "tests/app/fixture_test.cpp": 'translate("desktop.only.in.tests");\n',
    }


def run(tree):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, content in tree.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False))
        return check_catalogue.problems(root, root / "tests/i18n/indirect_keys.txt")


def changed(edits):
    """The sound tree with files replaced, or changed by a function of their content."""
    tree = sound_tree()
    for path, edit in edits.items():
        tree[path] = edit(tree.get(path)) if callable(edit) else edit
    return tree


def with_texts(**texts):
    return lambda catalogue: {**catalogue, **texts}


def without(*keys):
    return lambda catalogue: {key: text for key, text in catalogue.items() if key not in keys}


class CatalogueCheck(unittest.TestCase):
    def test_sound_tree_passes(self):
        self.assertEqual(run(sound_tree()), [])

    def test_faults_in_the_texts(self):
        cases = [
            ("a missing key names the language, the key and the English text",
             changed({"i18n/pl.json": without("settings_kind")}),
             ['i18n/pl.json: missing "settings_kind" (English: "Settings")']),
            ("a missing plural message is one missing key",
             changed({"i18n/es.json": without("plan_left__one", "plan_left__many", "plan_left__other")}),
             ['i18n/es.json: missing "plan_left" (English: "{count} minute left")']),
            ("a key English lacks",
             changed({"i18n/pl.json": with_texts(desktop_tray_extra="Dodatkowy")}),
             ['i18n/pl.json: "desktop_tray_extra" is not in en.json']),
            ("a lost placeholder",
             changed({"i18n/pl.json": with_texts(desktop_tray_account="Konto: {mail}")}),
             ["i18n/pl.json: \"desktop_tray_account\" has the placeholders ['mail'], English has ['email']"]),
            ("a placeholder in a plural form",
             changed({"i18n/pl.json": with_texts(plan_left__few="Zostały minuty")}),
             ["i18n/pl.json: \"plan_left__few\" has the placeholders [], English has ['count']"]),
            ("an empty text and one with blanks",
             changed({"i18n/es.json": with_texts(settings_kind="", desktop_tray_start="Iniciar ")}),
             ['i18n/es.json: "desktop_tray_start" has blanks around its text',
              'i18n/es.json: "settings_kind" needs a text']),
            ("a list the code splits at commas with an entry lost",
             changed({"i18n/es.json": with_texts(desktop_date_months="enero, febrero marzo, abril, mayo, junio, julio, "
                                                                    "agosto, septiembre, octubre, noviembre, diciembre")}),
             ['i18n/es.json: "desktop_date_months" needs 12 entries between commas']),
            ("a wrong locale",
             changed({"i18n/pl.json": with_texts(meta_locale="en")}),
             ['i18n/pl.json: "meta_locale" must be "pl"']),
            ("plural forms of another language's rules",
             changed({"i18n/pl.json": without("plan_left__few", "plan_left__many")}),
             ["i18n/pl.json: \"plan_left\" has the plural forms ['one', 'other'], pl needs ['few', 'many', 'one', 'other']"]),
            ("a variant's plural forms are a choice of its language's; others are reported",
             changed({"i18n/es-419.json": with_texts(plan_left__one="Te queda {count} minuto",
                                                     plan_left__few="Te quedan {count} minutos")}),
             ["i18n/es-419.json: \"plan_left\" has the plural forms ['few', 'one'], es-419 needs ['many', 'one', 'other']",
              'i18n/es-419.json: "plan_left__few" is not in es.json']),
            ("a plural category that does not exist",
             changed({"i18n/es.json": with_texts(plan_left__several="Quedan {count} minutos")}),
             ['i18n/es.json: "plan_left__several" ends in "__several", which is no plural category']),
            ("a key written twice",
             changed({"i18n/pl.json": json.dumps(sound_tree()["i18n/pl.json"])[:-1] + ', "settings_kind": "Ustawienia"}'}),
             ['i18n/pl.json: "settings_kind" is written twice']),
            ("a variant key its parent lacks, one it words the same, and a locale of its own",
             changed({"i18n/es-419.json": {"desktop_tray_gone": "Ya no", "desktop_tray_start": "Iniciar el dictado",
                                        "meta_locale": "es-419"}}),
             ['i18n/es-419.json: "desktop_tray_gone" is not in es.json',
              'i18n/es-419.json: "desktop_tray_start" says what es.json says; leave it to es',
              'i18n/es-419.json: "meta_locale" belongs to es; a variant takes its parent\'s']),
            ("a language without its file, and a file without its language",
             {**{name: content for name, content in sound_tree().items() if name != "i18n/pl.json"},
              "i18n/fr.json": {"meta_locale": "fr"}},
             ["i18n/pl.json: missing: pl is a language in languages.json",
              "i18n/fr.json: not a language of languages.json"]),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                self.assertEqual(run(tree), expected)

    def test_faults_in_the_use_of_keys(self):
        tray = sound_tree()["integration/tray.cpp"]
        cases = [
            ("a key in C++ that English lacks",
             changed({"integration/tray.cpp": tray + 'auto c = translate("desktop.tray.gone");\n'}),
             ['integration/tray.cpp: "desktop.tray.gone" is not in i18n/en.json']),
            ("a key in a raw C++ string",
             changed({"integration/tray.cpp": tray + 'auto d = R"(desktop.tray.raw)";\n'}),
             ['integration/tray.cpp: "desktop.tray.raw" is not in i18n/en.json']),
            ("a key in a page script, in a template literal",
             changed({"ui/page.js": "qrbI18n.t('plan.left', { count: 1 }); qrbI18n.t(`settings.gone`);\n"}),
             ['ui/page.js: "settings.gone" is not in i18n/en.json']),
            ("a key in a markup attribute list",
             changed({"ui/page.html": '<h1 data-i18n="settings.kind" data-i18n-attr="title: settings.kind; aria-label : setup.gone"></h1>\n'}),
             ['ui/page.html: "setup.gone" is not in i18n/en.json']),
            ("an English key nothing names; a key only in a comment counts as unused",
             changed({"ui/page.js": "// qrbI18n.t('plan.left')\n"}),
             ['i18n/en.json: "plan_left" is used nowhere']),
            ("an indirect key English lacks, and one whose place is gone",
             changed({"tests/i18n/indirect_keys.txt": "mic.named  mic/names.cpp\nmic.other mic/gone.cpp  # gone\n"}),
             ['indirect_keys.txt:2: "mic.other" is built in mic/gone.cpp, which does not exist',
              'indirect_keys.txt:2: "mic.other" is not in i18n/en.json']),
            ("an indirect key the code names anyway",
             changed({"tests/i18n/indirect_keys.txt": "mic.named  mic/names.cpp\nsettings.kind  ui/page.html\n"}),
             ['indirect_keys.txt:2: "settings.kind" is named in ui/page.html; it needs no entry here']),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                self.assertEqual(run(tree), expected)


if __name__ == "__main__":
    unittest.main()
