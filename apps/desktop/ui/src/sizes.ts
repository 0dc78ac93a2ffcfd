// Monitor sizes as the pickers show and carry them.
import { translate } from "./texts";
import type { ResolutionOption } from "./types";

export function sizeKey(width: number, height: number): string {
  return `${width}x${height}`;
}

export function parseSizeKey(key: string): { width: number; height: number } | null {
  const m = /^(\d+)x(\d+)$/.exec(key);
  if (!m) return null;
  return { width: Number(m[1]), height: Number(m[2]) };
}

export function sizeText(width: number, height: number): string {
  return `${width} × ${height}`;
}

export function resolutionLabel(entry: Pick<ResolutionOption, "sharpest" | "name">): string {
  return entry.sharpest ? translate("res.sharpest") : entry.name;
}

// The drawn size of a monitor inside a box: its own proportions, whole pixels.
export function drawnSize(width: number, height: number, boxW: number, boxH: number): { w: number; h: number } {
  if (width <= 0 || height <= 0) return { w: 0, h: 0 };
  const scale = Math.min(boxW / width, boxH / height);
  return { w: Math.round(width * scale), h: Math.round(height * scale) };
}
