import { useEffect, useRef, useState } from 'preact/hooks';
import { Briefcase, Check, ChevronDown, CircleCheck } from 'lucide-preact';
import type { ProjectTaskPickerProps } from '../app/viewModels';
import { focusRing, pillText, secondaryText, smallCaps, thinScroll } from './theme';

export function ProjectTaskPicker({
  projects,
  selectedProject,
  selectedTask,
  disabled,
  onSelect,
}: ProjectTaskPickerProps) {
  const [open, setOpen] = useState(false);
  // A list left open when a session starts would otherwise still change the running
  // session's project.
  // Read at the press, not from the render that drew the row: a press that lands as the
  // picker is disabled must not count.
  const disabledNow = useRef(disabled);
  disabledNow.current = disabled;
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  const choose = (project: ProjectTaskPickerProps['projects'][number], task: typeof selectedTask) => {
    setOpen(false);
    if (!disabledNow.current) onSelect(project, task);
  };
  const toggle = () => {
    if (!disabled) setOpen((was) => !was);
  };

  let detail;
  if (selectedTask) {
    detail = (
      <span class="flex min-w-0 items-center gap-1 text-xs font-medium text-slate-700 dark:text-zinc-300">
        <CircleCheck size={12} class="shrink-0 text-emerald-500" aria-hidden="true" />
        <span class="truncate">{selectedTask.name}</span>
      </span>
    );
  } else if (selectedProject) {
    detail = (
      <span class={`truncate font-mono text-[10px] ${secondaryText}`}>
        {`${selectedProject.code ?? ''} · ${selectedProject.clientName || 'General'}`}
      </span>
    );
  } else {
    detail = <span class={`text-xs italic ${secondaryText}`}>No project selected</span>;
  }

  return (
    <div class="relative" onKeyDown={(event) => open && event.key === 'Escape' && setOpen(false)}>
      <span id="picker-label" class={`mb-1.5 block ${smallCaps} ${secondaryText}`}>
        Assigned Project &amp; Task
      </span>
      <button
        type="button"
        data-testid="picker-button"
        aria-labelledby="picker-label picker-value"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-disabled={disabled}
        onClick={toggle}
        class={`relative flex w-full items-center gap-3 rounded-2xl border border-slate-200 bg-white p-2.5 text-left shadow-sm transition-colors dark:border-zinc-800 dark:bg-zinc-950 dark:shadow-none ${focusRing} ${
          disabled ? 'cursor-not-allowed opacity-50' : 'hover:border-slate-300 dark:hover:border-zinc-700'
        } ${open ? 'z-30' : ''}`}
      >
        <span class="flex h-9 w-9 shrink-0 items-center justify-center rounded-xl bg-indigo-500/10 text-indigo-600 dark:text-indigo-400">
          <Briefcase size={16} aria-hidden="true" />
        </span>
        <span id="picker-value" class="flex min-w-0 flex-1 flex-col gap-0.5">
          <span class="truncate text-sm font-bold">
            {selectedProject ? selectedProject.name : 'Select a Project...'}
          </span>
          {detail}
        </span>
        <ChevronDown
          size={16}
          class={`shrink-0 transition-transform ${secondaryText} ${open ? 'rotate-180' : ''}`}
          aria-hidden="true"
        />
      </button>

      {open && !disabled && (
        <>
          <div data-testid="picker-backdrop" class="fixed inset-0 z-20" onClick={() => setOpen(false)} />
          <div
            role="listbox"
            aria-label="Projects and tasks"
            class={`absolute left-0 right-0 top-full z-30 mt-1.5 max-h-64 overflow-y-auto rounded-2xl border border-slate-200 bg-white p-1.5 shadow-xl dark:border-zinc-800 dark:bg-zinc-950 dark:shadow-black/60 ${thinScroll}`}
          >
            {projects.map((project) => {
              const projectChosen = selectedProject?.id === project.id && !selectedTask;
              const tasks = project.tasks ?? [];
              return (
                <div key={project.id} class="py-0.5">
                  <button
                    type="button"
                    role="option"
                    aria-selected={projectChosen}
                    onClick={() => choose(project, null)}
                    class={`flex w-full items-center justify-between gap-2 rounded-xl px-2.5 py-1.5 text-left hover:bg-slate-100 dark:hover:bg-zinc-900 ${focusRing}`}
                  >
                    <span class="flex min-w-0 flex-col">
                      <span class={`truncate text-xs ${projectChosen ? 'font-extrabold' : 'font-semibold'}`}>
                        {project.name}
                      </span>
                      <span class={`truncate text-[10px] ${secondaryText}`}>{project.clientName}</span>
                    </span>
                    {projectChosen && (
                      <Check size={14} class="shrink-0 text-emerald-500" aria-hidden="true" />
                    )}
                  </button>
                  {tasks.length > 0 && (
                    <div class="ml-4 mr-1 mt-0.5 flex flex-col gap-0.5 border-l border-slate-200 pl-2 dark:border-zinc-800">
                      {tasks.map((task) => {
                        const taskChosen = selectedTask?.id === task.id;
                        return (
                          <button
                            key={task.id}
                            type="button"
                            role="option"
                            aria-selected={taskChosen}
                            onClick={() => choose(project, task)}
                            class={`flex w-full items-center justify-between gap-2 rounded-lg px-2 py-1 text-left text-xs ${focusRing} ${
                              taskChosen
                                ? 'bg-black text-white dark:bg-white dark:text-black'
                                : 'text-slate-700 hover:bg-slate-100 dark:text-zinc-300 dark:hover:bg-zinc-900'
                            }`}
                          >
                            <span class="truncate">{task.name}</span>
                            {task.priority && (
                              <span
                                class={`flex h-4 shrink-0 items-center rounded border px-1 font-mono text-[9px] uppercase ${
                                  taskChosen
                                    ? 'border-current opacity-80'
                                    : 'border-slate-200 text-slate-500 dark:border-zinc-700 dark:text-zinc-400'
                                }`}
                              >
                                <span class={pillText}>{task.priority}</span>
                              </span>
                            )}
                          </button>
                        );
                      })}
                    </div>
                  )}
                </div>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
