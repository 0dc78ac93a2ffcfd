import { describe, expect, it } from "vitest";
import { en } from "../../src/texts_en";
import { fill, languages, pcWordingFor, pickLanguage, tables, translateIn, windowsWording } from "../../src/texts";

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
    expect(Object.keys(en)).toHaveLength(159);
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
    expect(translateIn("en", false, "perm.step", { n: 2, total: 3 })).toBe("Step 2 of 3");
    expect(translateIn("ko", false, "perm.step", { n: 2, total: 3 })).toBe("3단계 중 2단계");
    expect(translateIn("en", false, "monitors.count", { n: 2 })).toBe("2 of {max}");
    expect(translateIn("en", false, "monitors.count")).toBe("{n} of {max}");
  });

  it("never expands a filled value again", () => {
    expect(translateIn("en", false, "phone.wants", { device: "{device}" })).toBe("{device} wants to connect");
    expect(fill("{a}{b}", { a: "{b}", b: "x" })).toBe("{b}x");
  });

  it("falls back to English, and to nothing for an unknown key", () => {
    expect(translateIn("ja", false, "no.such.key")).toBe("");
    expect(translateIn("ja", true, "no.such.key")).toBe("");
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
    expect(translateIn("en", true, "settings.menuBar")).toBe("Show in the notification area");
    expect(translateIn("en", false, "settings.menuBar")).toBe("Show in the menu bar");
    expect(translateIn("es", true, "phone.closeHint").endsWith("sigue en el área de notificación.")).toBe(true);
    expect(translateIn("ko", true, "phone.error")).toContain("이 PC를");
  });
});
