"""A copy of the program alone in a folder, as a downloaded or carried copy sits (so it runs
portable), and an empty home folder for it."""
import os
import shutil


def program_copy(root, binary, folder_name, exe_name, home_name="home"):
    """Copies binary to root/folder_name/exe_name and makes root/home_name; returns
    (home, folder, exe)."""
    home = os.path.join(root, home_name)
    folder = os.path.join(root, folder_name)
    os.makedirs(home)
    os.makedirs(folder)
    exe = os.path.join(folder, exe_name)
    shutil.copy2(binary, exe)
    return home, folder, exe
