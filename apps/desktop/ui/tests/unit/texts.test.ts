import { describe, expect, it } from "vitest";
import { en } from "../../src/texts_en";
import { chordKeys, fill, keyChord, languages, pcWordingFor, pickLanguage, platformFor, tables, translateIn, windowsWording } from "../../src/texts";
import { linuxTables } from "../../src/texts_linux";

const placeholders = (t: string) => (t.match(/\{\w+\}/g) ?? []).sort();

describe("the text tables", () => {
  it.each(languages)("%s has every key, in order, none empty, with the English placeholders", (lang) => {
    const table = tables[lang] as Record<string, string>;
    expect(Object.keys(table)).toEqual(Object.keys(en));
    for (const [key, text] of Object.entries(table)) {
      expect(text.trim(), key).not.toBe("");
      expect(placeholders(text), `${lang} ${key}`).toEqual(placeholders((en as Record<string, string>)[key]));
    }
  });

  it("keeps the given translations as they stand", () => {
    expect(tables.es["perm.step"]).toBe("Paso {n} de {total}");
    expect(tables.ja["anchor.switching"]).toBe("{mode}に切り替え中… メガネが一瞬暗くなります");
    expect(tables.zh["phone.closeHint"]).toBe("你可以关闭这个窗口：Quonix 会留在菜单栏中。");
    expect(tables.ko["phone.error"]).toBe("켤 수 없습니다. 다른 Quonix이 이미 이 Mac을 공유하고 있을 수 있습니다.");
    expect(Object.keys(en)).toHaveLength(180);
  });
});

describe("pickLanguage", () => {
  it.each([
    ["?lang=ja", ["es-ES"], "es", "ja"],
    ["?lang=fr", ["de-DE", "ko-KR"], "de", "ko"],
    ["", ["es-MX"], "en", "es"],
    ["", ["zh-Hant-HK"], null, "zh"],
    ["", ["pt-BR", "zh-TW"], null, "zh"],
    ["?lang=", ["fr"], "it", "en"],
    ["?lang=KO", [], null, "ko"],
  ] as const)("%s %j %s → %s", (search, preferred, language, want) => {
    expect(pickLanguage(search, preferred, language)).toBe(want);
  });
});

describe("translate", () => {
  it("fills placeholders in the language's own order and leaves unknown ones", () => {
    expect(translateIn("en", "mac", "perm.step", { n: 2, total: 3 })).toBe("Step 2 of 3");
    expect(translateIn("ko", "mac", "perm.step", { n: 2, total: 3 })).toBe("3단계 중 2단계");
    expect(translateIn("en", "mac", "monitors.count", { n: 2 })).toBe("2 of {max}");
    expect(translateIn("en", "mac", "monitors.count")).toBe("{n} of {max}");
  });

  it("never expands a filled value again", () => {
    expect(translateIn("en", "mac", "phone.wants", { device: "{device}" })).toBe("{device} wants to connect");
    expect(fill("{a}{b}", { a: "{b}", b: "x" })).toBe("{b}x");
  });

  it("falls back to English, and to nothing for an unknown key", () => {
    expect(translateIn("ja", "mac", "no.such.key")).toBe("");
    expect(translateIn("ja", "linux", "no.such.key")).toBe("");
  });
});

describe("PC wording", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", true],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", false],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false],
  ])("%s → %s", (agent, want) => {
    expect(pcWordingFor(agent)).toBe(want);
  });

  it.each([
    ["en", "Show in the menu bar", "Show in the notification area"],
    ["en", "Start with your Mac", "Start with your PC"],
    ["en", "your Mac’s sound", "your PC’s sound"],
    ["en", "macOS and iMac stay", "macOS and iMac stay"],
    ["en", "the menu barrier", "the menu barrier"],
    ["es", "Quonix sigue en la barra de menú.", "Quonix sigue en el área de notificación."],
    ["es", "Mostrar en la barra de menús", "Mostrar en el área de notificación"],
    ["es", "La barra de menú", "La barra de menú"],
    ["ja", "Macのサウンド", "PCのサウンド"],
    ["ja", "メニューバーに表示", "通知領域に表示"],
    ["zh", "在菜单栏中显示", "在通知区域中显示"],
    ["ko", "이 Mac을 공유", "이 PC를 공유"],
    ["ko", "Mac의 소리", "PC의 소리"],
    ["ko", "Mac으로 Mac이 Mac은 Mac과", "PC로 PC가 PC는 PC와"],
    ["ko", "메뉴 막대에 표시", "알림 영역에 표시"],
  ] as const)("%s: %s", (lang, text, want) => {
    expect(windowsWording(text, lang)).toBe(want);
  });

  it("rewrites fetched texts only with PC wording", () => {
    expect(translateIn("en", "windows", "settings.menuBar")).toBe("Show in the notification area");
    expect(translateIn("en", "mac", "settings.menuBar")).toBe("Show in the menu bar");
    expect(translateIn("es", "windows", "phone.closeHint").endsWith("sigue en el área de notificación.")).toBe(true);
    expect(translateIn("ko", "windows", "phone.error")).toContain("이 PC를");
  });
});

describe("platforms", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "linux"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "mac"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "mac"],
    ["", "mac"],
  ] as const)("%s → %s", (agent, want) => {
    expect(platformFor(agent)).toBe(want);
  });

  it.each([
    ["mac", ["⌃", "⌥"], "⌃⌥", "⌃⌥R"],
    ["linux", ["Ctrl", "Alt"], "Ctrl+Alt", "Ctrl+Alt+R"],
    ["windows", ["Ctrl", "Alt"], "Ctrl+Alt", "Ctrl+Alt+R"],
  ] as const)("the chord on %s", (on, keys, chord, recentre) => {
    expect(chordKeys(on)).toEqual(keys);
    expect(keyChord(undefined, on)).toBe(chord);
    expect(keyChord("R", on)).toBe(recentre);
  });

  it.each(languages)("%s: on a Mac every text is the stored one", (lang) => {
    for (const [key, text] of Object.entries(tables[lang])) expect(translateIn(lang, "mac", key), key).toBe(text);
  });

  it.each(languages)("%s: the Linux texts stand for keys of the table, with their placeholders", (lang) => {
    const linux = linuxTables[lang] as Record<string, string>;
    expect(Object.keys(linux)).toEqual(Object.keys(linuxTables.en));
    for (const [key, text] of Object.entries(linux)) {
      expect(Object.keys(en), key).toContain(key);
      expect(placeholders(text), `${lang} ${key}`).toEqual(placeholders((en as Record<string, string>)[key]));
      expect(translateIn(lang, "linux", key), key).not.toBe(translateIn(lang, "windows", key));
    }
  });

  // What a Linux user would not find on the machine: the Mac's key symbols, its places and its name.
  const macWords = [
    "⌃", "⌥", "⌘", "macOS", "Mac", "System Settings", "Privacy & Security",
    "Ajustes del Sistema", "Privacidad y seguridad", "システム設定", "プライバシーとセキュリティ",
    "系统设置", "隐私与安全性", "시스템 설정", "개인정보 보호 및 보안",
  ];
  it.each(languages)("%s: no text on Linux points at the Mac", (lang) => {
    for (const key of Object.keys(en)) {
      const text = translateIn(lang, "linux", key);
      for (const word of macWords) expect(text, `${key}: ${word}`).not.toContain(word);
    }
  });

  it("writes the chord the Linux way inside texts, in every language", () => {
    expect(translateIn("en", "linux", "perm.ax.skipNote")).toBe(
      "You can still use your monitors. Arranging with Ctrl+Alt stays off on this X server.",
    );
    expect(translateIn("ko", "linux", "perm.ax.why").startsWith("Ctrl+Alt를 누른 채로")).toBe(true);
    expect(translateIn("en", "windows", "settings.arrange")).toBe("Arrange with Ctrl+Alt");
    expect(translateIn("en", "mac", "settings.arrange")).toBe("Arrange with ⌃⌥");
  });

  it("says on Linux what to check when the camera cannot be opened", () => {
    const text = translateIn("en", "linux", "mocap.denied");
    expect(text).toContain("another program");
    expect(text).toContain("/dev/video*");
    expect(text).toContain("“video” group");
    for (const lang of languages) expect(translateIn(lang, "linux", "mocap.denied"), lang).toContain("/dev/video*");
  });
});
