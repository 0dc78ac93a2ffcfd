// Every text the UI shows, in five languages, fetched through `translate`. The language is chosen once when
// the module loads.
import { en, type TextKey, type TextTable } from "./texts_en";
import { es } from "./texts_es";
import { ja } from "./texts_ja";
import { ko } from "./texts_ko";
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

// The Part of the UI that is about Windows (the PC-VR panel) asks this.
export const isWindows: boolean = /windows/i.test(agent);

// Whether texts speak of a PC rather than a Mac: Windows, and Linux desktops (X11), but not Android.
export function pcWordingFor(userAgent: string): boolean {
  if (/windows/i.test(userAgent)) return true;
  return /(linux|x11)/i.test(userAgent) && !/android/i.test(userAgent);
}
export const pcWording: boolean = pcWordingFor(agent);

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

export function translateIn(lang: Language, pc: boolean, key: TextKey | string, params?: Params): string {
  const table = tables[lang] as Record<string, string>;
  const text = table[key] ?? (en as Record<string, string>)[key];
  if (text === undefined) return "";
  return fill(pc ? windowsWording(text, lang) : text, params);
}

export function translate(key: TextKey, params?: Params): string {
  return translateIn(uiLanguage, pcWording, key, params);
}

if (typeof document !== "undefined") document.documentElement.lang = uiLanguage;
