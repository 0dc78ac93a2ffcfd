import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button, Icon, Segmented, Slider, richText, snap } from "../../src/kit";
import { injectKeyframes } from "../../src/theme";

afterEach(() => {
  document.getElementById("qn-keyframes")?.remove();
  document.head.querySelectorAll("style[nonce]").forEach((e) => e.remove());
});

describe("Slider", () => {
  it("snaps to the step inside the range, rounding to four decimals", () => {
    expect(snap(0.3 + 0.1, 0, 1, 0.1)).toBe(0.4);
    expect(snap(1.7, 0, 1, 0.1)).toBe(1);
    expect(snap(-3, 0, 1, 0.1)).toBe(0);
    expect(snap(4.4, 0, 9, 1)).toBe(4);
  });

  it("snaps every value of a one-value range to that value, whatever the step", () => {
    for (const step of [0, 1, Number.NaN]) {
      expect(snap(2, 2, 2, step)).toBe(2);
      expect(snap(7, 2, 2, step)).toBe(2);
    }
  });

  it.each([
    ["ArrowUp", 0.3, 0.4],
    ["ArrowRight", 0.3, 0.4],
    ["ArrowDown", 0.3, 0.2],
    ["ArrowLeft", 0.3, 0.2],
    ["ArrowUp", 1, null],
    ["ArrowDown", 0, null],
    ["Enter", 0.5, null],
  ])("%s from %s gives %s", (key, value, want) => {
    const onChange = vi.fn();
    const { getByRole } = render(<Slider value={value} min={0} max={1} step={0.1} onChange={onChange} />);
    fireEvent.keyDown(getByRole("slider"), { key });
    if (want === null) expect(onChange).not.toHaveBeenCalled();
    else expect(onChange).toHaveBeenCalledWith(want);
  });

  it("with an empty range sits at the left and never calls", () => {
    const onChange = vi.fn();
    const { getByRole, container } = render(<Slider value={5} min={5} max={5} step={1} onChange={onChange} />);
    const thumb = container.querySelector<HTMLElement>("[data-thumb]")!;
    expect(thumb.style.left).toBe("calc(0% - 0px)");
    fireEvent.keyDown(getByRole("slider"), { key: "ArrowUp" });
    fireEvent.keyDown(getByRole("slider"), { key: "ArrowDown" });
    expect(onChange).not.toHaveBeenCalled();
  });

  it("takes the pointer's place, within the range", () => {
    const onChange = vi.fn();
    const { getByRole } = render(<Slider value={0} min={0} max={9} step={1} onChange={onChange} />);
    const el = getByRole("slider");
    el.getBoundingClientRect = () => ({ left: 100, width: 90, top: 0, height: 22, right: 190, bottom: 22, x: 100, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(el, { clientX: 150, pointerId: 1 });
    fireEvent.pointerDown(el, { clientX: 500, pointerId: 1 });
    fireEvent.pointerDown(el, { clientX: -50, pointerId: 1 });
    expect(onChange.mock.calls).toEqual([[5], [9]]);
  });
});

describe("Segmented", () => {
  it("highlights the first option for an unknown value and calls with a chosen one", () => {
    const onChange = vi.fn();
    const { getAllByRole, container } = render(<Segmented options={["a", "b", "c"]} value="zzz" onChange={onChange} />);
    expect(getAllByRole("radio").map((r) => r.getAttribute("aria-checked"))).toEqual(["true", "false", "false"]);
    expect(container.querySelector<HTMLElement>("[data-highlight]")!.dataset.highlight).toBe("0");
    fireEvent.click(getAllByRole("radio")[0]);
    expect(onChange).toHaveBeenCalledWith("a");
  });
});

describe("richText", () => {
  it("puts elements in place of known placeholders only", () => {
    const pieces = richText("Go to {computer}. Done", { computer: <b>PC</b> });
    expect(pieces).toHaveLength(3);
    expect(pieces[0]).toBe("Go to ");
    expect(pieces[2]).toBe(". Done");
    expect(richText("Go to {computer}.", {})).toEqual(["Go to {computer}."]);
    const { container } = render(<p>{richText("{a}<img src=x onerror=alert(1)>", { a: <i>x</i> })}</p>);
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("Icon and Button", () => {
  it("an unknown icon is an empty SVG of the size; a known one draws one path per M", () => {
    const { container } = render(
      <>
        <Icon name="nope" size={20} />
        <Icon name="monitor" />
      </>,
    );
    const [empty, monitor] = Array.from(container.querySelectorAll("svg"));
    expect(empty.getAttribute("width")).toBe("20");
    expect(empty.querySelectorAll("path")).toHaveLength(0);
    expect(Array.from(monitor.querySelectorAll("path")).map((p) => p.getAttribute("d"))).toEqual([
      "M3 5h18v11H3z",
      "M8 20h8",
      "M12 16v4",
    ]);
  });

  it("a busy button still takes clicks unless disabled", () => {
    const onClick = vi.fn();
    const { getAllByRole } = render(
      <>
        <Button busy onClick={onClick}>a</Button>
        <Button busy disabled onClick={onClick}>b</Button>
      </>,
    );
    const [busy, off] = getAllByRole("button");
    expect(busy.getAttribute("aria-busy")).toBe("true");
    expect(busy.querySelector("[role=progressbar]")).not.toBeNull();
    fireEvent.click(busy);
    fireEvent.click(off);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});

describe("injectKeyframes", () => {
  it("adds one style element carrying the page's nonce", () => {
    const own = document.createElement("style");
    own.setAttribute("nonce", "12345");
    document.head.appendChild(own);
    act(() => {
      injectKeyframes();
      injectKeyframes();
    });
    const added = document.querySelectorAll("#qn-keyframes");
    expect(added).toHaveLength(1);
    const el = added[0] as HTMLStyleElement;
    expect(el.nonce || el.getAttribute("nonce")).toBe("12345");
    expect(el.textContent).toContain("@keyframes qnspin");
    expect(el.textContent).toContain("prefers-reduced-motion");
  });
});
