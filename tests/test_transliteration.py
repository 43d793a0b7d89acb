import polib
import pytest

from tools import transliterate_serbian as transliterate


@pytest.mark.parametrize(
    ("cyrillic", "latin"),
    [
        ("Љубљана Њива џеп", "Ljubljana Njiva džep"),
        ("ЉУБАВ", "LJUBAV"),
        ("Ђак ћути, чаша шири жар", "Đak ćuti, čaša širi žar"),
        ("Пријава у Windows · {1} · 3D", "Prijava u Windows · {1} · 3D"),
    ],
)
def test_cyrillic_becomes_latin_letter_by_letter(cyrillic, latin):
    assert transliterate.to_latin(cyrillic) == latin


@pytest.mark.parametrize(
    ("latin", "cyrillic"),
    [
        ("Ljubljana njiva džep", "Љубљана њива џеп"),
        ("injekcija, nadživjeti, konjunkcija", "инјекција, надживјети, конјункција"),
        ("Otvori Pelmar na Mac-u", "Отвори Pelmar на Mac-у"),
        ("PIN-om, QR kod, KO/EN, Wi-Fi, H.264, 3D", "PIN-ом, QR код, KO/EN, Wi-Fi, H.264, 3D"),
        ("Nakon {1} · Ctrl+Esc", "Након {1} · Ctrl+Esc"),
        ("\n Počni ", "\n Почни "),
    ],
)
def test_latin_becomes_cyrillic_and_keeps_names(latin, cyrillic):
    assert transliterate.to_cyrillic(latin) == cyrillic


def test_a_catalogue_keeps_its_keys_and_takes_the_new_tag(tmp_path):
    source = polib.POFile()
    source.metadata = {"Language": "bs", "Content-Type": "text/plain; charset=UTF-8"}
    source.append(polib.POEntry(msgid="연결\n", msgstr="Veza\n"))
    source.save(str(tmp_path / "bs.po"))
    transliterate.convert(tmp_path / "bs.po", tmp_path / "bs-Cyrl.po", "cyrillic")
    result = polib.pofile(str(tmp_path / "bs-Cyrl.po"))
    assert result.metadata["Language"] == "bs-Cyrl"
    assert [(e.msgid, e.msgstr) for e in result] == [("연결\n", "Веза\n")]
