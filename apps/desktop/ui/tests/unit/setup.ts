import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => cleanup());

// jsdom has no PointerEvent: a mouse event with the pointer's id stands in, so clientX arrives.
if (typeof window !== "undefined" && !("PointerEvent" in window)) {
  class PointerEventLike extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  (window as unknown as Record<string, unknown>).PointerEvent = PointerEventLike;
}
