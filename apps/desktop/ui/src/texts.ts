// Every text the UI shows, in five languages, fetched through `translate`. The language is chosen once when
// the module loads.
import { en, type TextKey, type TextTable } from "./texts_en";
import { es } from "./texts_es";
import { ja } from "./texts_ja";
import { ko } from "./texts_ko";
import { linuxTables } from "./texts_linux";
import { zh } from "./texts_zh";

export type { TextKey } from "./texts_en";
export type Language = "en" | "es" | "ja" | "zh" | "ko";
export const languages: readonly Language[] = ["en", "es", "ja", "zh", "ko"];
export const tables: Record<Language, TextTable> = { en, es, ja, zh, ko };

// The first candidate whose primary subtag is one of ours: the "lang" query parameter, then the browser's
// preferred languages, then its language.
export function pickLanguage(search: string | null, preferred: readonly string[], language: string | null): Language {
  const candidates: (string | null | undefined)[] = [];
  if (search !== null) candidates.push(new URLSearchParams(search).get("lang"));
  candidates.push(...preferred, language);
  for (const c of candidates) {
    if (!c) continue;
    const primary = c.toLowerCase().split("-")[0];
    if ((languages as readonly string[]).includes(primary)) return primary as Language;
  }
  return "en";
}

const hasWindow = typeof window !== "undefined";
const nav: Navigator | undefined = typeof navigator !== "undefined" ? navigator : undefined;
const agent = nav?.userAgent ?? "";

export const uiLanguage: Language = hasWindow
  ? pickLanguage(window.location.search, nav?.languages ?? [], nav?.language ?? null)
  : "en";

// The desktop the page runs on, read off its user agent: Windows, a Linux desktop (X11, not Android), else a Mac.
export type Platform = "mac" | "windows" | "linux";
export function platformFor(userAgent: string): Platform {
  if (/windows/i.test(userAgent)) return "windows";
  if (/(linux|x11)/i.test(userAgent) && !/android/i.test(userAgent)) return "linux";
  return "mac";
}
export const platform: Platform = platformFor(agent);

// The Part of the UI that is about Windows (the PC-VR panel) asks this.
export const isWindows: boolean = platform === "windows";

// Whether texts speak of a PC rather than a Mac: Windows, and Linux desktops.
export function pcWordingFor(userAgent: string): boolean {
  return platformFor(userAgent) !== "mac";
}
export const pcWording: boolean = platform !== "mac";

// The arrange chord as the platform writes it: the keys one by one (the key caps), and the whole chord with an
// optional last key, "⌃⌥R" on a Mac and "Ctrl+Alt+R" on a PC. Every text and key hint that shows it asks here.
export function chordKeys(on: Platform = platform): string[] {
  return on === "mac" ? ["⌃", "⌥"] : ["Ctrl", "Alt"];
}
export function keyChord(last?: string, on: Platform = platform): string {
  const keys = last ? [...chordKeys(on), last] : chordKeys(on);
  return on === "mac" ? keys.join("") : keys.join("+");
}

const koreanParticles: [string, string][] = [
  ["으로", "로"],
  ["이", "가"],
  ["을", "를"],
  ["은", "는"],
  ["과", "와"],
];

const menuBar: Record<Language, [RegExp, string]> = {
  en: [/\bmenu bar\b/g, "notification area"],
  es: [/la barra de menús?/g, "el área de notificación"],
  ja: [/メニューバー/g, "通知領域"],
  zh: [/菜单栏/g, "通知区域"],
  ko: [/메뉴 막대/g, "알림 영역"],
};

// "Mac" standing as a word of its own: no ASCII letter, digit or underscore on either side.
const macWord = /(?<![A-Za-z0-9_])Mac(?![A-Za-z0-9_])/g;

export function windowsWording(text: string, lang: Language): string {
  let out = text;
  if (lang === "ko") {
    out = out.replace(/(?<![A-Za-z0-9_])Mac(으로|이|을|은|과)/g, (_m, particle: string) => {
      const form = koreanParticles.find(([p]) => p === particle)![1];
      return `PC${form}`;
    });
  }
  const [phrase, replacement] = menuBar[lang];
  out = out.replace(phrase, replacement);
  return out.replace(macWord, "PC");
}

export type Params = Record<string, string | number>;

// Fills every placeholder whose name `params` holds, in one pass: a value is never read again as a
// placeholder. Unknown placeholders stay as written.
export function fill(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

// The texts as they are written: the Mac's, with the key chord in Mac symbols.
const macChord = keyChord(undefined, "mac");

export function translateIn(lang: Language, on: Platform, key: TextKey | string, params?: Params): string {
  const linux = on === "linux" ? (linuxTables[lang] as Record<string, string>)[key] : undefined;
  const text = linux ?? (tables[lang] as Record<string, string>)[key] ?? (en as Record<string, string>)[key];
  if (text === undefined) return "";
  if (on === "mac") return fill(text, params);
  return fill(windowsWording(text, lang).replaceAll(macChord, keyChord(undefined, on)), params);
}

export function translate(key: TextKey, params?: Params): string {
  return translateIn(uiLanguage, platform, key, params);
}

if (typeof document !== "undefined") document.documentElement.lang = uiLanguage;
